-- A cloud channel is bound to at most one home project.
alter table home_projects add column if not exists channel_id uuid;

create unique index if not exists home_projects_channel_uq on home_projects (channel_id)
    where channel_id is not null;
