-- The derived index of documents: one row per indexed file.
create table if not exists pages (
    id uuid primary key default gen_random_uuid(),
    file_id uuid not null references files (id) on delete cascade,
    project_id uuid not null references projects (id) on delete cascade,
    doc_id text not null,
    rel_path text not null,
    title text,
    updated_at timestamptz not null default now(),
    unique (project_id, doc_id),
    unique (file_id)
);

create index if not exists pages_by_project on pages (project_id);
