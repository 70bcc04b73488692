alter table tree_order drop column if exists organized;
