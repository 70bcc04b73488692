-- The outside units (a mail thread, a calendar, a task run, a download) whose request failed, so
-- that each is asked again after its pause, across restarts, and shown with its reason where its
-- account or item is listed. A unit taken again loses its mark.
create table if not exists unit_marks (
    service text not null,
    owner text not null,
    unit text not null,
    reason text not null,
    verdict text not null,
    attempts integer not null default 1,
    marked_at timestamptz not null default now(),
    retry_at timestamptz not null,
    primary key (service, owner, unit)
);

create index if not exists unit_marks_due on unit_marks (service, owner, retry_at);
