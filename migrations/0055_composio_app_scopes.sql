-- Which home projects may use a connector app.
create table if not exists composio_app_scopes (
    app_slug text not null,
    home_project_id uuid not null references home_projects (id) on delete cascade,
    primary key (app_slug, home_project_id)
);
