create table if not exists channels (
    id uuid primary key default gen_random_uuid(),
    home_project_id uuid not null references home_projects (id) on delete cascade,
    type text not null default 'channel' check (type in ('channel', 'dm')),
    dm_key text,
    title text,
    system_prompt text not null default '',
    seq bigint not null default 0,
    agent_thread_id text,
    archived_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create index if not exists channels_project_idx on channels (home_project_id, type);
-- One participant set maps to at most one direct conversation.
create unique index if not exists channels_dm_key_uq on channels (dm_key) where dm_key is not null;

-- Sequence numbers are drawn from channels.seq, so (channel_id, channel_seq) needs no unique key.
create table if not exists messages (
    id uuid primary key default gen_random_uuid(),
    channel_id uuid not null references channels (id) on delete cascade,
    channel_seq bigint not null,
    author_type text not null check (author_type in ('human', 'agent')),
    author_id text not null,
    reply_to uuid references messages (id) on delete cascade,
    content text not null default '',
    state text not null default 'sent' check (state in ('sent', 'working', 'done', 'failed')),
    client_msg_id uuid not null,
    reply_count integer not null default 0,
    thread_last_seq bigint,
    edited_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    unique (channel_id, client_msg_id)
);

create index if not exists messages_channel_seq_idx on messages (channel_id, channel_seq);
create index if not exists messages_thread_idx on messages (channel_id, reply_to, channel_seq);

create table if not exists channel_participants (
    channel_id uuid not null references channels (id) on delete cascade,
    participant_type text not null check (participant_type in ('human', 'agent')),
    participant_id text not null,
    last_read_seq bigint not null default 0,
    unread integer not null default 0,
    mentions integer not null default 0,
    muted boolean not null default false,
    role text,
    joined_at timestamptz not null default now(),
    primary key (channel_id, participant_type, participant_id)
);

create table if not exists channel_pins (
    channel_id uuid not null references channels (id) on delete cascade,
    doc_id text not null,
    always_load boolean not null default false,
    created_at timestamptz not null default now(),
    primary key (channel_id, doc_id)
);

create table if not exists thread_follows (
    root_message_id uuid not null references messages (id) on delete cascade,
    participant_id text not null,
    policy text not null check (policy in ('muted', 'followed')),
    primary key (root_message_id, participant_id)
);

-- The enforced edges from an agent thread to the channel or thread root it serves.
alter table agent_threads
    add column if not exists channel_id uuid references channels (id) on delete cascade;
alter table agent_threads
    add column if not exists root_message_id uuid references messages (id) on delete cascade;
