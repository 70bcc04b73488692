alter table pages add column if not exists valid boolean not null default true;
alter table pages add column if not exists validation_errors jsonb not null default '[]';
