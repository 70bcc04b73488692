alter table events add column if not exists conference_data jsonb;
