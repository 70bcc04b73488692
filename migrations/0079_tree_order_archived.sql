-- The archive flag of a loose file; documents, folders and collections keep theirs in their files.
alter table tree_order add column if not exists archived boolean not null default false;
