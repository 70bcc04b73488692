create table if not exists google_accounts (
    email text primary key,
    organization_id uuid not null references organizations (id) on delete cascade,
    connected_at timestamptz not null default now(),
    last_sync_at timestamptz,
    sync_error text
);

-- Disconnecting an account removes its calendars and, through them, their events.
alter table calendars add column if not exists kind text not null default 'local';
alter table calendars
    add column if not exists google_account_email text references google_accounts (email) on delete cascade;
alter table calendars add column if not exists google_calendar_id text;
alter table calendars add column if not exists google_sync_token text;
alter table calendars add column if not exists google_access_role text;

-- The sync upserts Google calendars and events against these two indexes.
create unique index if not exists calendars_google_idx on calendars (google_account_email, google_calendar_id)
    where google_calendar_id is not null;

alter table events add column if not exists google_id text;
alter table events add column if not exists google_etag text;
alter table events add column if not exists dirty boolean not null default false;

create unique index if not exists events_google_idx on events (calendar_id, google_id)
    where google_id is not null;
create index if not exists events_dirty_idx on events (calendar_id) where dirty;
