-- The home project only files a thread in the history; deleting the home project must not touch the
-- thread, so the column is a plain value and never an enforced reference.
alter table agent_threads add column if not exists home_project_id uuid;
alter table agent_threads drop constraint if exists agent_threads_home_project_id_fkey;

create index if not exists agent_threads_home_active_idx on agent_threads (home_project_id, updated_at desc)
    where home_project_id is not null and archived_at is null;
