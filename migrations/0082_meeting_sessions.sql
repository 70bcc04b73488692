-- The project and event ids carry no reference: a session outlives the project or event it came from.
create table if not exists meeting_sessions (
    id uuid primary key default gen_random_uuid(),
    created_at timestamptz not null default now(),
    project_id uuid not null,
    doc_id text,
    event_id uuid,
    title text not null,
    duration_ms integer not null default 0,
    audio_dir text not null,
    status text not null check (status in (
        'recording', 'recorded', 'transcribing', 'enhancing', 'done', 'failed_transcribe', 'failed_enhance'
    )),
    engine text,
    error text
);

create index if not exists meeting_sessions_created_idx on meeting_sessions (created_at desc);
