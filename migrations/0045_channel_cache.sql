-- A local cache of the cloud's project channels and their messages.
create table if not exists channel_cache (
    id uuid primary key,
    space_project_id text,
    title text,
    last_seq bigint not null default 0,
    last_read_seq bigint not null default 0,
    updated_at timestamptz not null default now()
);

create table if not exists channel_messages_cache (
    id uuid primary key,
    channel_id uuid not null references channel_cache (id) on delete cascade,
    channel_seq bigint not null,
    author_type text not null default 'human',
    author_id text not null,
    reply_to uuid,
    content text not null default '',
    state text not null default 'sent',
    client_msg_id uuid not null,
    created_at text not null,
    unique (channel_id, client_msg_id)
);

create index if not exists channel_messages_cache_seq_idx on channel_messages_cache (channel_id, channel_seq);
