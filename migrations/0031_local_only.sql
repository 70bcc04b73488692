-- A local-only file has a row the front end sees but is never committed or pushed.
alter table files add column if not exists local_only boolean not null default false;
alter table files add column if not exists local_only_reason text;
