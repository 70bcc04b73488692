alter table tree_order add column if not exists full_width boolean not null default false;
