create table if not exists plugin (
    id uuid primary key default gen_random_uuid(),
    workspace_id uuid not null references workspaces (id) on delete cascade,
    slug text not null,
    name text not null,
    version text not null default '0.1.0',
    description text not null default '',
    source text not null default 'local',
    created_at timestamptz not null default now(),
    unique (workspace_id, slug)
);

-- Nothing ties a member to what it names: a removed server or skill leaves the row, shown as missing.
create table if not exists plugin_member (
    id uuid primary key default gen_random_uuid(),
    plugin_id uuid not null references plugin (id) on delete cascade,
    member_kind text not null,
    member_ref text not null,
    created_at timestamptz not null default now(),
    unique (plugin_id, member_kind, member_ref)
);

create index if not exists plugin_member_plugin_idx on plugin_member (plugin_id);
