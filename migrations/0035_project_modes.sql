-- A referenced project indexes an outside folder, which a home project can take as a whole source.
alter table project_contexts drop constraint if exists project_contexts_kind_check;
alter table project_contexts
    add constraint project_contexts_kind_check check (kind in ('doc', 'folder', 'source'));

alter table projects
    add column if not exists mode text not null default 'managed' check (mode in ('managed', 'referenced'));
alter table projects add column if not exists root_path text;

-- One referenced project per outside path and workspace.
create unique index if not exists projects_referenced_root_key on projects (workspace_id, root_path)
    where mode = 'referenced';
