create table if not exists calendars (
    id uuid primary key default gen_random_uuid(),
    organization_id uuid not null references organizations (id) on delete cascade,
    name text not null,
    color text not null default 'blue',
    is_default boolean not null default false,
    visible boolean not null default true,
    position integer not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table if not exists events (
    id uuid primary key default gen_random_uuid(),
    calendar_id uuid not null references calendars (id) on delete cascade,
    title text not null default '',
    description text not null default '',
    location text not null default '',
    starts_at timestamptz not null,
    ends_at timestamptz not null,
    is_all_day boolean not null default false,
    timezone text,
    color text,
    status text not null default 'confirmed',
    rrule text,
    recurring_event_id uuid references events (id) on delete cascade,
    original_starts_at timestamptz,
    deleted_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    check (ends_at > starts_at)
);

-- Soft-deleted rows stay for the push of their deletion but are never listed.
create index if not exists events_range_idx on events (calendar_id, starts_at, ends_at)
    where deleted_at is null;
create index if not exists events_series_idx on events (recurring_event_id)
    where recurring_event_id is not null;
