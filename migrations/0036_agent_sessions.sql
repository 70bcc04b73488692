-- Thread ids are ULIDs chosen by the creator, hence text.
create table if not exists agent_threads (
    id text primary key,
    project_id uuid not null,
    driver text not null default 'codex',
    external_thread_id text,
    title text not null default '',
    status text not null default 'idle',
    last_error text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create index if not exists agent_threads_project_idx on agent_threads (project_id, updated_at desc);

create table if not exists agent_events (
    id bigserial primary key,
    thread_id text not null references agent_threads (id) on delete cascade,
    turn_id text,
    kind text not null,
    payload jsonb not null,
    created_at timestamptz not null default now()
);

create index if not exists agent_events_thread_idx on agent_events (thread_id, id);
