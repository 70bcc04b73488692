alter table channel_cache add column if not exists project_uid text;
