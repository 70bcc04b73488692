-- An inline collection belongs to the document it was created from.
alter table collections add column if not exists owner_doc text;

create index if not exists collections_by_owner on collections (project_id, owner_doc);
