-- Where a cloud attachment was stored in a home project's folder; losing a row is harmless.
create table if not exists attachment_uploads (
    attachment_id text primary key,
    home_project_id uuid not null,
    rel_path text not null,
    created_at timestamptz not null default now()
);
