-- The project id carries no reference: deleting a project or an app keeps its pins.
create table if not exists myspace_pins (
    workspace_id uuid not null references workspaces (id) on delete cascade,
    item_key text not null,
    kind text not null check (kind in ('doc', 'collection', 'app')),
    project_id uuid,
    item_ref text not null,
    title text not null,
    created_at timestamptz not null default now(),
    primary key (workspace_id, item_key)
);

create index if not exists myspace_pins_ws_idx on myspace_pins (workspace_id, created_at desc);
