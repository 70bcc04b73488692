-- The cloud numbers an agent reply only when it finishes, so a working reply has no place yet.
alter table channel_messages_cache alter column channel_seq drop not null;
