-- Keyed by values that survive a rebuild of the index: project, collection folder and record id.
create table if not exists record_order (
    project_id uuid not null references projects (id) on delete cascade,
    coll_rel text not null,
    rec_id text not null,
    position integer not null,
    primary key (project_id, coll_rel, rec_id)
);
