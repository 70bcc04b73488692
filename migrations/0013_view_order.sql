-- Keyed by paths, never by the ids of the index, which a rebuild renews.
create table if not exists view_order (
    project_id uuid not null references projects (id) on delete cascade,
    coll_rel text not null,
    view_rel text not null,
    position integer not null,
    primary key (project_id, coll_rel, view_rel)
);
