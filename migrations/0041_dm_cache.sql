-- A local cache of the cloud's direct-message conversations.
create table if not exists dm_channels (
    id uuid primary key,
    dm_key text,
    peer_id text,
    peer_name text,
    peer_email text,
    last_seq bigint not null default 0,
    last_read_seq bigint not null default 0,
    updated_at timestamptz not null default now()
);

create table if not exists dm_messages (
    id uuid primary key,
    channel_id uuid not null references dm_channels (id) on delete cascade,
    channel_seq bigint not null,
    author_id text not null,
    content text not null,
    client_msg_id uuid not null,
    created_at text not null,
    unique (channel_id, client_msg_id)
);

create index if not exists dm_messages_seq_idx on dm_messages (channel_id, channel_seq);

-- The cursor of the cloud's event stream, a single row.
create table if not exists dm_sync (
    id boolean primary key default true check (id),
    last_event_seq bigint not null default 0
);

insert into dm_sync (id, last_event_seq) values (true, 0) on conflict (id) do nothing;
