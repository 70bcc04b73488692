-- A favourite's place in the favourites band, apart from its place in the tree.
alter table tree_order add column if not exists fav_position integer;
