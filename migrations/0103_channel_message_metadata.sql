-- The cloud message's metadata object, stored and returned as it came.
alter table channel_messages_cache add column if not exists metadata jsonb;
