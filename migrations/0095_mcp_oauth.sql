alter table mcp_servers add column if not exists oauth boolean not null default false;
