-- One table for every grant of every kind of capability to every kind of scope. The unique key keeps
-- the default treatment of nulls: person and workspace rows, whose scope id is null, never conflict.
create table if not exists capability_attachment (
    id uuid primary key default gen_random_uuid(),
    workspace_id uuid not null references workspaces (id) on delete cascade,
    capability_kind text not null,
    capability_ref text not null,
    scope_kind text not null,
    scope_id uuid,
    state text not null default 'active',
    source text not null default 'human',
    created_at timestamptz not null default now(),
    unique (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
);

create index if not exists capability_attachment_scope_idx
    on capability_attachment (workspace_id, scope_kind, scope_id, state);
create index if not exists capability_attachment_ref_idx on capability_attachment (capability_kind, capability_ref);

-- The grants of the two per-kind tables carry over as project rows.
insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
select m.workspace_id, 'mcp', m.id::text, 'project', s.home_project_id
from mcp_server_scopes s
join mcp_servers m on m.id = s.mcp_server_id
on conflict do nothing;

insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
select h.workspace_id, 'app', a.app_slug, 'project', a.home_project_id
from composio_app_scopes a
join home_projects h on h.id = a.home_project_id
on conflict do nothing;

-- Every server registered so far stays usable by its owner, enabled or not.
insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
select m.workspace_id, 'mcp', m.id::text, 'person', null
from mcp_servers m
on conflict do nothing;
