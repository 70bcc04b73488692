alter table mcp_servers add column if not exists tools jsonb not null default '[]';
alter table mcp_servers add column if not exists disabled_tools jsonb not null default '[]';
