-- Only the search vector is stored, never the body. Existing rows are filled by the program's
-- backfill, which reads the documents from disk.
alter table pages add column if not exists body_tsv tsvector;

create index if not exists pages_body_tsv on pages using gin (body_tsv);
