-- No foreign key: a reaction may arrive before its message is mirrored.
create table if not exists message_reactions_cache (
    message_id uuid not null,
    participant_id text not null,
    emoji text not null,
    primary key (message_id, participant_id, emoji)
);
