alter table pages add column if not exists aliases text[] not null default '{}';
