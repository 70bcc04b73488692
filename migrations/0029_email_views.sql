create table if not exists email_views (
    id uuid primary key default gen_random_uuid(),
    account_email text not null references google_accounts (email) on delete cascade,
    name text not null,
    filters jsonb not null default '{}',
    position integer not null default 0,
    created_at timestamptz not null default now()
);

create index if not exists email_views_account_idx on email_views (account_email, position, created_at);
