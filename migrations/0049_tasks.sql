alter table agent_threads add column if not exists task_run_id text;
