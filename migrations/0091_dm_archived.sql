alter table dm_channels add column if not exists archived_seq bigint;
