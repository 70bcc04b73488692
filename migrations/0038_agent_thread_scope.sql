-- A copelko thread works in the workspace root and has no project.
alter table agent_threads alter column project_id drop not null;
alter table agent_threads
    add column if not exists scope text not null default 'project' check (scope in ('project', 'copelko'));
alter table agent_threads add column if not exists workspace_id uuid;
alter table agent_threads add column if not exists archived_at timestamptz;

alter table agent_threads drop constraint if exists agent_threads_scope_chk;
alter table agent_threads add constraint agent_threads_scope_chk
    check ((scope = 'project' and project_id is not null) or (scope = 'copelko' and workspace_id is not null));

create index if not exists agent_threads_copelko_idx on agent_threads (workspace_id, updated_at desc)
    where scope = 'copelko';
create index if not exists agent_threads_project_active_idx on agent_threads (project_id, updated_at desc)
    where scope = 'project' and channel_id is null and archived_at is null;
