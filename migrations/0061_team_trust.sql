-- Teams whose shared capabilities the user accepted on this machine.
create table if not exists team_trust (
    team_id uuid primary key,
    accepted_at timestamptz not null default now()
);
