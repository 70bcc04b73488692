-- Collection members become documents of the page index: a record is a page that names its
-- collection. The old record rows are derived from the project's files and come back as pages on the
-- next rebuild of the index, so nothing is copied.
drop table if exists records;

alter table pages
    add column if not exists collection_id uuid references collections (id) on delete set null;
alter table pages add column if not exists prop_data jsonb not null default '{}';

create index if not exists pages_by_collection on pages (collection_id);
