-- Organisations of the identity provider, mirrored locally, and the account link of a person.
create table if not exists organizations (
    id uuid primary key default gen_random_uuid(),
    workos_org_id text not null unique,
    name text not null,
    created_at timestamptz not null default now()
);

create table if not exists memberships (
    id uuid primary key,
    user_id uuid not null references users (id) on delete cascade,
    organization_id uuid not null references organizations (id) on delete cascade,
    role text not null default 'member',
    created_at timestamptz not null default now(),
    unique (user_id, organization_id)
);

alter table workspaces
    add column if not exists organization_id uuid references organizations (id) on delete cascade;

alter table users
    add column if not exists workos_user_id text unique;
