-- The manual order of the sidebar tree; it is organisation data that survives a rebuild of the index.
create table if not exists tree_order (
    project_id uuid not null references projects (id) on delete cascade,
    item_key text not null,
    position integer not null,
    primary key (project_id, item_key)
);

-- The front matter's "updated" stamp, so the tree can also be ordered by last modification.
alter table pages add column if not exists doc_updated text;
