alter table collections add column if not exists archived boolean not null default false;
