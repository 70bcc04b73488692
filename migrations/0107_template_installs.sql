-- Template installs under way: the home project being filled, the folder its files are built in
-- apart from the project's own, and what it made outside that folder. A row left at start belongs
-- to an install that a kill cut, which the start then removes.
create table if not exists template_installs (
    home_project_id uuid primary key,
    building_path text not null,
    plugin_id uuid,
    server_ids text[] not null default '{}',
    started_at timestamptz not null default now()
);
