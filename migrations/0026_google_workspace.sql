-- Null until looked up; the empty text marks a personal account.
alter table google_accounts add column if not exists workspace_domain text;
