alter table pages add column if not exists archived boolean not null default false;
