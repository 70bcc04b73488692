-- The direct-message cache becomes per organisation. Rows cached so far carry no organisation and
-- cannot be assigned one, so they are dropped and fetched again from the cloud; every insert
-- supplies the organisation from now on, hence the default lives only long enough to add the column.
delete from dm_messages;
delete from dm_channels;

alter table dm_channels add column if not exists org_id text not null default '';
alter table dm_channels alter column org_id drop default;
alter table dm_messages add column if not exists org_id text not null default '';
alter table dm_messages alter column org_id drop default;

create index if not exists dm_channels_org_idx on dm_channels (org_id);
create index if not exists dm_messages_org_idx on dm_messages (org_id);

-- One event cursor per organisation; the single cursor so far belonged to no known organisation.
drop table if exists dm_sync;

create table if not exists dm_sync (
    org_id text primary key,
    last_event_seq bigint not null default 0
);
