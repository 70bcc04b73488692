-- Collections are folders with a schema file; their views are files below "_views".
create table if not exists collections (
    id uuid primary key default gen_random_uuid(),
    project_id uuid not null references projects (id) on delete cascade,
    rel_path text not null,
    name text not null,
    schema jsonb not null,
    valid boolean not null default true,
    validation_errors jsonb not null default '[]',
    updated_at timestamptz not null default now(),
    unique (project_id, rel_path)
);

create index if not exists collections_by_project on collections (project_id);

-- The members of a collection, indexed apart from the documents.
create table if not exists records (
    id uuid primary key default gen_random_uuid(),
    collection_id uuid not null references collections (id) on delete cascade,
    rel_path text not null,
    data jsonb not null default '{}',
    updated_at timestamptz not null default now(),
    unique (collection_id, rel_path)
);

create table if not exists views (
    id uuid primary key default gen_random_uuid(),
    collection_id uuid not null references collections (id) on delete cascade,
    rel_path text not null,
    name text not null,
    type text not null,
    config jsonb not null,
    unique (collection_id, rel_path)
);
