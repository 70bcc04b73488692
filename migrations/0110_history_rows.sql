-- Which commits changed which paths, so that a file's history is read from rows instead of a walk
-- of every commit's trees. The rows of a project are exactly the commits reachable from the commit
-- its mark names: a commit made outside the program, or one whose rows a killed run never wrote,
-- leaves HEAD past the mark, and the next reader walks only the commits between the two.

-- One row a commit, numbered in the order recorded: a parent always before its children.
create table if not exists history_commits (
    project_id uuid not null references projects (id) on delete cascade,
    seq bigint not null,
    sha text not null,
    author text not null,
    email text not null,
    message text not null,
    committed_at bigint not null,
    primary key (project_id, seq)
);

-- Every path a commit added, changed or removed against its first parent (its whole tree for a
-- first commit). Sorted by bytes, so the paths below a folder are one range of the key.
create table if not exists history_paths (
    project_id uuid not null references projects (id) on delete cascade,
    rel_path text collate "C" not null,
    seq bigint not null,
    primary key (project_id, rel_path, seq)
);

-- How far a project's rows reach: the commit whose ancestors are all recorded, the number the next
-- recorded commit takes, and whether any recorded commit is a merge.
create table if not exists history_marks (
    project_id uuid primary key references projects (id) on delete cascade,
    head_sha text not null,
    next_seq bigint not null,
    merges boolean not null
);
