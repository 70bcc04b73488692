-- The chat messages whose desktop notification was raised, so that a message the stream delivers
-- again after a restart is not announced twice. Rows older than a month are dropped as new ones come.
create table if not exists notified_messages (
    message_id text primary key,
    notified_at timestamptz not null default now()
);

create index if not exists notified_messages_notified_at_idx on notified_messages (notified_at);
