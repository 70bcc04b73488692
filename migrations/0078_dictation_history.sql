create table if not exists dictation_history (
    id uuid primary key default gen_random_uuid(),
    created_at timestamptz not null default now(),
    duration_ms integer not null,
    text text not null default '',
    engine text not null check (engine in ('local', 'cloud')),
    model_id text,
    audio_path text not null,
    status text not null check (status in ('ok', 'failed'))
);

create index if not exists dictation_history_created_idx on dictation_history (created_at desc);
