-- The cloud's project agent of each home project, cached for the sidebar and new sessions.
create table if not exists project_agent_cache (
    home_project_id uuid primary key references home_projects (id) on delete cascade,
    space_project_id text,
    project_name text,
    name text not null default '',
    has_avatar boolean not null default false,
    default_driver text,
    default_model text,
    default_mode text not null default 'ask',
    updated_at timestamptz not null default now()
);
