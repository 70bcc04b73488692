-- Concurrent bootstraps could seed a workspace's "general" project twice; the oldest one stays.
delete from home_projects dup
using home_projects kept
where dup.name = 'general'
  and kept.name = 'general'
  and kept.workspace_id = dup.workspace_id
  and (kept.created_at, kept.id) < (dup.created_at, dup.id);

create unique index if not exists home_projects_general_uq on home_projects (workspace_id)
    where name = 'general';
