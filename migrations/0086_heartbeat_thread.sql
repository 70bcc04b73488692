alter table heartbeat_state add column if not exists thread_id text;
