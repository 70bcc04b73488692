-- The unique (project_id, doc_id) index leads with project_id, so it serves every read of a
-- project's pages and the cascade from projects as well as an index on project_id alone did;
-- keeping both made every pages row written update one more btree.
drop index if exists pages_by_project;
