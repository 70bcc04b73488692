create table if not exists email_folder_filters (
    account_email text not null references google_accounts (email) on delete cascade,
    folder text not null,
    filters jsonb not null default '{}',
    updated_at timestamptz not null default now(),
    primary key (account_email, folder)
);
