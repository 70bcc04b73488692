-- Key-value state of the workspace's apps.
create table if not exists app_state (
    workspace_id uuid not null,
    app_slug text not null,
    namespace text not null,
    key text not null,
    value jsonb not null,
    updated_at timestamptz not null default now(),
    primary key (workspace_id, app_slug, namespace, key)
);
