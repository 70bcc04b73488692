alter table calendars add column if not exists google_default_reminders jsonb;

-- The ledger of reminders already raised, so a restart never raises one twice.
create table if not exists reminders_fired (
    event_id uuid not null references events (id) on delete cascade,
    occurrence_start timestamptz not null,
    minutes integer not null,
    fired_at timestamptz not null default now(),
    primary key (event_id, occurrence_start, minutes)
);
