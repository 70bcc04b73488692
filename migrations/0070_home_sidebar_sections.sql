create table if not exists home_sections (
    id uuid primary key default gen_random_uuid(),
    workspace_id uuid not null references workspaces (id) on delete cascade,
    name text not null,
    position integer not null default 0
);

create index if not exists home_sections_workspace_idx on home_sections (workspace_id);

-- Deleting a section leaves its items in the sidebar, outside any section.
create table if not exists home_sidebar_order (
    workspace_id uuid not null references workspaces (id) on delete cascade,
    item_key text not null,
    section_id uuid references home_sections (id) on delete set null,
    position integer not null default 0,
    primary key (workspace_id, item_key)
);

-- The thread id is a plain value: sessions are ordered before they are stored.
create table if not exists home_session_order (
    home_project_id uuid not null references home_projects (id) on delete cascade,
    thread_id text not null,
    position integer not null default 0,
    primary key (home_project_id, thread_id)
);

alter table home_projects add column if not exists last_opened_at timestamptz;
