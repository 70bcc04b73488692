alter table agent_threads add column if not exists cloud_turn_id text;
