alter table projects
    add column if not exists remote_kind text not null default 'pelko' check (remote_kind in ('pelko', 'github'));
alter table projects add column if not exists remote_repo text;

-- The cloud service keeps its GitHub installations in a database of this same schema; this program
-- never reads or writes the table.
create table if not exists github_installations (
    id uuid primary key default gen_random_uuid(),
    namespace text not null unique,
    installation_id bigint not null,
    github_login text not null,
    repo text,
    created_at timestamptz not null default now()
);
