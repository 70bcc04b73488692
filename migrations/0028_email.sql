alter table google_accounts add column if not exists gmail_enabled boolean not null default false;
alter table google_accounts add column if not exists gmail_history_id text;
alter table google_accounts add column if not exists gmail_last_sync_at timestamptz;
alter table google_accounts add column if not exists gmail_sync_error text;

-- Labels, threads and messages are a cache of Gmail; every row can be fetched again.
create table if not exists email_labels (
    account_email text not null references google_accounts (email) on delete cascade,
    id text not null,
    name text not null,
    kind text not null,
    color jsonb,
    payload jsonb not null default '{}',
    primary key (account_email, id)
);

create table if not exists email_threads (
    account_email text not null references google_accounts (email) on delete cascade,
    id text not null,
    subject text not null default '',
    snippet text not null default '',
    latest_from jsonb,
    latest_at timestamptz,
    message_count integer not null default 0,
    has_unread boolean not null default false,
    has_attachments boolean not null default false,
    label_ids text[] not null default '{}',
    history_id text,
    updated_at timestamptz not null default now(),
    primary key (account_email, id)
);

create index if not exists email_threads_list_idx on email_threads (account_email, latest_at desc);
create index if not exists email_threads_labels_idx on email_threads using gin (label_ids);

-- No foreign key to the threads: a re-seed deletes the thread rows and must keep fetched bodies.
create table if not exists email_messages (
    account_email text not null references google_accounts (email) on delete cascade,
    id text not null,
    thread_id text not null,
    label_ids text[] not null default '{}',
    headers jsonb not null default '{}',
    snippet text not null default '',
    internal_at timestamptz,
    body_html text,
    body_fetched_at timestamptz,
    has_remote_images boolean not null default false,
    attachments jsonb not null default '[]',
    primary key (account_email, id)
);

create index if not exists email_messages_thread_idx on email_messages (account_email, thread_id);

create table if not exists email_outbox (
    id uuid primary key default gen_random_uuid(),
    account_email text not null references google_accounts (email) on delete cascade,
    thread_id text,
    draft_id text,
    mime_raw bytea not null,
    compose_json jsonb not null default '{}',
    send_after timestamptz not null,
    status text not null default 'queued',
    error text,
    created_at timestamptz not null default now()
);

create index if not exists email_outbox_due_idx on email_outbox (send_after) where status = 'queued';
