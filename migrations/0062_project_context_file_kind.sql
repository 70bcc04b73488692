-- A single file that is not a Markdown document (an image, a PDF) can be a context ref too.
alter table project_contexts drop constraint if exists project_contexts_kind_check;
alter table project_contexts
    add constraint project_contexts_kind_check check (kind in ('doc', 'folder', 'file', 'source'));
