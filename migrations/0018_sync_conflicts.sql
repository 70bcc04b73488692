create table if not exists sync_conflicts (
    id uuid primary key default gen_random_uuid(),
    project_id uuid not null references projects (id) on delete cascade,
    rel_path text not null,
    base_oid text,
    ours_oid text,
    theirs_oid text,
    created_at timestamptz not null default now(),
    unique (project_id, rel_path)
);

-- The fetched remote commit that a paused merge waits for while conflicts are open.
alter table projects add column if not exists pending_remote_head text;
