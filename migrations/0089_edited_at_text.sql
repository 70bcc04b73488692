-- Edit stamps are the cloud's ISO strings, stored and returned verbatim like created_at.
alter table dm_messages alter column edited_at type text using edited_at::text;
alter table channel_messages_cache alter column edited_at type text using edited_at::text;
