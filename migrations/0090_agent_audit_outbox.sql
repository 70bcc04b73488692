-- Permission decisions waiting to be sent to the cloud's audit log.
create table if not exists agent_audit_outbox (
    id uuid primary key default gen_random_uuid(),
    thread_id text not null,
    request_type text not null,
    target text not null,
    decision text not null,
    decided_by text not null,
    occurred_at timestamptz not null default now()
);
