-- The documents each recorded commit deleted, so that the list of deleted documents is read from
-- rows instead of a diff of every commit's trees.

-- Every path of a document (a ".md" file outside ".pelko/") that a commit removed against its
-- first parent: a deleted file, a file inside a removed folder, or a file whose entry became a
-- folder, a link or a submodule. A first commit deletes nothing.
create table if not exists history_deletions (
    project_id uuid not null,
    seq bigint not null,
    rel_path text collate "C" not null,
    primary key (project_id, seq, rel_path)
);

-- A long history is recorded thousands of rows at once, and a foreign key checks every row it
-- gains against projects: the rows of a project go with its mark instead, which is the one row
-- that references the project (the recording holds the mark while it writes the rows).
alter table history_commits drop constraint if exists history_commits_project_id_fkey;
alter table history_paths drop constraint if exists history_paths_project_id_fkey;

create or replace function history_rows_forget() returns trigger language plpgsql as $$
begin
    delete from history_paths where project_id = old.project_id;
    delete from history_deletions where project_id = old.project_id;
    delete from history_commits where project_id = old.project_id;
    return old;
end
$$;

drop trigger if exists history_marks_forget on history_marks;
create trigger history_marks_forget after delete on history_marks
    for each row execute function history_rows_forget();

-- Rows recorded before this table existed say nothing of deletions: every project records its
-- history again, from its first reader on.
delete from history_marks;
