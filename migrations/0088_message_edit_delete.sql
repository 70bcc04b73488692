alter table dm_messages add column if not exists edited_at timestamptz;
alter table channel_messages_cache add column if not exists edited_at timestamptz;
