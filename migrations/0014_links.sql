-- Wikilinks between documents. The doc ids carry no foreign key: a link may name a document that
-- does not exist yet, and the rows are re-derived rather than kept consistent by constraints.
create table if not exists links (
    id uuid primary key default gen_random_uuid(),
    project_id uuid not null references projects (id) on delete cascade,
    src_doc_id text not null,
    raw_target text not null,
    dst_doc_id text,
    context text,
    created_at timestamptz not null default now()
);

create index if not exists links_by_dst on links (project_id, dst_doc_id);
create index if not exists links_by_src on links (project_id, src_doc_id);
