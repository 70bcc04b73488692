-- The project-channel cache becomes per organisation, so that one organisation's refresh never drops
-- another's rows and no session reads a channel of another organisation. A row bound to a home project
-- takes the organisation of that project's workspace; the others cannot be assigned one, so they are
-- dropped with their messages and fetched again. A null organisation stands for a session scoped to none.
alter table channel_cache add column if not exists org_id text;

update channel_cache c set org_id = o.workos_org_id
from home_projects hp
join workspaces w on w.id = hp.workspace_id
join organizations o on o.id = w.organization_id
where hp.channel_id = c.id;

delete from channel_cache c
where c.org_id is null
  and not exists (select 1 from home_projects hp where hp.channel_id = c.id);

create index if not exists channel_cache_org_idx on channel_cache (org_id);
