create table if not exists sections (
    id uuid primary key default gen_random_uuid(),
    project_id uuid not null references projects (id) on delete cascade,
    name text not null,
    position integer not null default 0
);

create index if not exists sections_by_project on sections (project_id);

-- Deleting a section leaves its items in place, outside any section.
alter table tree_order
    add column if not exists section_id uuid references sections (id) on delete set null;
alter table tree_order add column if not exists bookmarked boolean not null default false;
