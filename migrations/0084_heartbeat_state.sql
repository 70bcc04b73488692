-- Per-task memory of the heartbeat rounds: the channel cursor, the last alert and the checklist items.
create table if not exists heartbeat_state (
    task_id text primary key,
    last_run_at timestamptz,
    last_seen_seq bigint not null default 0,
    last_alert_text text,
    last_alert_at timestamptz
);

create table if not exists heartbeat_items (
    task_id text not null,
    item_hash text not null,
    last_done_at timestamptz not null default now(),
    primary key (task_id, item_hash)
);

create table if not exists heartbeat_runs (
    task_run_id text primary key,
    task_id text not null,
    channel_id uuid,
    created_at timestamptz not null default now()
);
