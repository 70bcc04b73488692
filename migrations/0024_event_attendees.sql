alter table events add column if not exists attendees jsonb not null default '[]';
