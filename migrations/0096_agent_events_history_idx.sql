-- The inbox's history pages final events of a few kinds newest first, across threads.
create index if not exists agent_events_kind_id_idx on agent_events (kind, id desc);
