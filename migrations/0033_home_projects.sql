create table if not exists home_projects (
    id uuid primary key default gen_random_uuid(),
    workspace_id uuid not null references workspaces (id) on delete cascade,
    name text not null,
    created_at timestamptz not null default now()
);

create table if not exists project_contexts (
    id uuid primary key default gen_random_uuid(),
    home_project_id uuid not null references home_projects (id) on delete cascade,
    project_id uuid not null references projects (id) on delete cascade,
    rel_path text not null,
    kind text not null,
    created_at timestamptz not null default now(),
    unique (home_project_id, project_id, rel_path)
);

-- Named, so that later kinds can replace it.
alter table project_contexts drop constraint if exists project_contexts_kind_check;
alter table project_contexts
    add constraint project_contexts_kind_check check (kind in ('doc', 'folder'));
