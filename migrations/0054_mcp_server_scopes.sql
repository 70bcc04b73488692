-- Which home projects may use a tool server.
create table if not exists mcp_server_scopes (
    mcp_server_id uuid not null references mcp_servers (id) on delete cascade,
    home_project_id uuid not null references home_projects (id) on delete cascade,
    primary key (mcp_server_id, home_project_id)
);
