-- A sub-page's parent, keyed by stable document ids so that a rebuild of the index keeps it.
create table if not exists doc_parent (
    project_id uuid not null references projects (id) on delete cascade,
    child_doc_id text not null,
    parent_doc_id text not null,
    primary key (project_id, child_doc_id)
);

create index if not exists doc_parent_by_parent on doc_parent (project_id, parent_doc_id);
