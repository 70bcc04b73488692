alter table dm_messages add column if not exists author_type text not null default 'human';
alter table dm_messages add column if not exists reply_to uuid;
alter table dm_messages add column if not exists state text not null default 'sent';
