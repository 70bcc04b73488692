-- The first schema: people, workspace folders, their projects and the file index.
create table if not exists users (
    id uuid primary key default gen_random_uuid(),
    name text not null,
    email text not null unique,
    created_at timestamptz not null default now()
);

create table if not exists workspaces (
    id uuid primary key default gen_random_uuid(),
    name text not null,
    root_path text not null unique,
    created_at timestamptz not null default now()
);

create table if not exists projects (
    id uuid primary key default gen_random_uuid(),
    workspace_id uuid not null references workspaces (id) on delete cascade,
    name text not null,
    slug text not null,
    created_at timestamptz not null default now(),
    unique (workspace_id, slug)
);

-- Every lookup of the index goes through (project_id, rel_path); it is the only index besides the key.
create table if not exists files (
    id uuid primary key default gen_random_uuid(),
    project_id uuid not null references projects (id) on delete cascade,
    rel_path text not null,
    content_hash text not null,
    last_commit text,
    updated_at timestamptz not null default now(),
    unique (project_id, rel_path)
);
