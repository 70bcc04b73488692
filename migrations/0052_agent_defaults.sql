-- The defaults of this machine for new sessions: one row, every column may fall back.
create table if not exists agent_defaults (
    singleton boolean primary key default true check (singleton),
    driver text,
    model text,
    mode text,
    updated_at timestamptz not null default now()
);

insert into agent_defaults (singleton) values (true) on conflict (singleton) do nothing;
