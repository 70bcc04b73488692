-- Push bookkeeping: what the remote last confirmed, per file and per project.
alter table files add column if not exists synced_commit text;
alter table projects add column if not exists last_synced_commit text;
