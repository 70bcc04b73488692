drop table if exists mcp_server_scopes;
drop table if exists composio_app_scopes;
