-- App state gains a scope axis: an app lives at the workspace level or in a home project. The earlier
-- table, keyed by workspace alone, is dropped without carrying its rows over.
drop table if exists app_state;

create table if not exists app_state (
    scope text not null check (scope in ('workspace', 'project')),
    owner_id uuid not null,
    app_slug text not null,
    namespace text not null,
    key text not null,
    value jsonb not null,
    updated_at timestamptz not null default now(),
    primary key (scope, owner_id, app_slug, namespace, key)
);
