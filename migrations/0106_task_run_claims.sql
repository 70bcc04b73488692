-- The task runs this machine claimed and has not yet reported finished to the cloud. A row left
-- at start belongs to a run that a kill or a quit cut, which the start then finishes as failed.
create table if not exists task_run_claims (
    run_id text primary key,
    organization_id text,
    claimed_at timestamptz not null default now()
);
