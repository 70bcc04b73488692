-- The durable identity of a home project across devices and members. Existing rows take their own
-- id without hyphens, which no new uid can collide with.
alter table home_projects add column if not exists project_uid text;

update home_projects set project_uid = replace(id::text, '-', '') where project_uid is null;

alter table home_projects alter column project_uid set not null;

create unique index if not exists home_projects_uid_uq on home_projects (project_uid);
