-- A project that mirrors a cloud Space: its kind and, for a team Space, the team.
alter table projects add column if not exists space_kind text;
alter table projects add column if not exists team_id uuid;
