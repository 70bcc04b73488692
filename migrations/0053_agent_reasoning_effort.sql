alter table agent_threads add column if not exists reasoning_effort text;
