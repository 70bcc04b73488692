-- The connected account a home project uses for each app; the account lives in the cloud, so the
-- connection id carries no reference.
create table if not exists composio_project_connection (
    home_project_id uuid not null references home_projects (id) on delete cascade,
    toolkit_slug text not null,
    connection_id text not null,
    primary key (home_project_id, toolkit_slug)
);
