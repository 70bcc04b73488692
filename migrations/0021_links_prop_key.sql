-- The front-matter property a link came from; null for a link in the body.
alter table links add column if not exists prop_key text;
