-- A direct conversation can have up to eight counterparts. Rows cached before hold an empty list
-- until the next refresh of the conversation list fills it from the cloud.
alter table dm_channels drop column if exists peer_id;
alter table dm_channels drop column if exists peer_name;
alter table dm_channels drop column if exists peer_email;
alter table dm_channels add column if not exists peers jsonb not null default '[]'::jsonb;
