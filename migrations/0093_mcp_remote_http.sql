-- Remote tool servers are reached over HTTP and have no command to start.
alter table mcp_servers drop constraint if exists mcp_servers_type_check;
alter table mcp_servers add constraint mcp_servers_type_check check (type in ('local_stdio', 'remote_http'));

alter table mcp_servers alter column command drop not null;
alter table mcp_servers add column if not exists url text;
alter table mcp_servers add column if not exists headers jsonb not null default '[]';
