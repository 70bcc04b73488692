create table if not exists mcp_servers (
    id uuid primary key default gen_random_uuid(),
    workspace_id uuid not null references workspaces (id) on delete cascade,
    type text not null default 'local_stdio',
    name text not null,
    slug text not null,
    command text not null,
    args jsonb not null default '[]',
    env jsonb not null default '[]',
    cwd text,
    enabled boolean not null default true,
    last_status text,
    last_error text,
    created_by uuid,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

alter table mcp_servers drop constraint if exists mcp_servers_type_check;
alter table mcp_servers add constraint mcp_servers_type_check check (type in ('local_stdio'));

create unique index if not exists mcp_servers_ws_slug_uq on mcp_servers (workspace_id, slug);
create index if not exists mcp_servers_ws_idx on mcp_servers (workspace_id, enabled);
