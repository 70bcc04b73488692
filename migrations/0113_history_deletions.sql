-- The documents each recorded commit deleted, so that the list of deleted documents is read from
-- rows instead of a diff of every commit's trees.

-- Every path of a document (a ".md" file outside ".pelko/") that a commit removed against its
-- first parent: a deleted file, a file inside a removed folder, or a file whose entry became a
-- folder, a link or a submodule. A first commit deletes nothing.
create table if not exists history_deletions (
    project_id uuid not null references projects (id) on delete cascade,
    seq bigint not null,
    rel_path text collate "C" not null,
    primary key (project_id, seq, rel_path)
);

-- Rows recorded before this table existed say nothing of deletions: every project records its
-- history again, from its first reader on.
delete from history_paths;
delete from history_commits;
delete from history_marks;
