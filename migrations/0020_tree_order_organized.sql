alter table tree_order add column if not exists organized boolean not null default false;
