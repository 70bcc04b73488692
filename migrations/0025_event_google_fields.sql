alter table events add column if not exists transparency text not null default 'opaque';
alter table events add column if not exists reminders jsonb not null default '{"useDefault": true}';
alter table events add column if not exists event_type text not null default 'default';
