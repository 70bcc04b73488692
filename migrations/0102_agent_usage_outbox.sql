-- The token ledger of finished agent turns, kept locally and uploaded to the cloud.
create table if not exists agent_usage_outbox (
    turn_id text primary key,
    thread_id text not null,
    surface text not null,
    driver text not null,
    model text,
    project_id uuid,
    input_tokens bigint not null default 0,
    output_tokens bigint not null default 0,
    cache_write_tokens bigint not null default 0,
    cache_read_tokens bigint not null default 0,
    reported_cost_usd double precision,
    started_at timestamptz not null,
    ended_at timestamptz not null default now(),
    synced_at timestamptz
);

create index if not exists agent_usage_outbox_unsynced_idx on agent_usage_outbox (ended_at)
    where synced_at is null;
create index if not exists agent_usage_outbox_ended_idx on agent_usage_outbox (ended_at);
create index if not exists agent_usage_outbox_thread_idx on agent_usage_outbox (thread_id);
