-- A claim is recorded before the cloud is asked for it, so that no claim the cloud grants is ever
-- without its row: `granted` turns true once the cloud's answer is in. The next start looks up a
-- run whose row was left not granted instead of taking it for its own. Rows written before this
-- column were written once the claim was granted.
alter table task_run_claims add column if not exists granted boolean not null default true;

-- A rename of a home project that moves its folder, journalled before the folder moves and
-- removed once the cloud has the new title: the next start finishes one a kill cut (the folder
-- moved: the refs, the name, the engines' sessions and the title follow) or drops it (the folder
-- never moved), before any catch-up reads the storage project's files. `touched` stays null until
-- the refs and the name are stored, then names the home projects whose refs changed.
create table if not exists home_project_renames (
    home_project_id uuid primary key references home_projects (id) on delete cascade,
    storage_project_id uuid not null references projects (id) on delete cascade,
    old_folder text not null,
    new_folder text not null,
    new_name text not null,
    touched text[],
    started_at timestamptz not null default now()
);
