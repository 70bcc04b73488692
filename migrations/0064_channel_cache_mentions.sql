alter table channel_cache add column if not exists mentions bigint not null default 0;
