-- The starter tasks of an installed template that the cloud has not created yet, in the package's
-- order. They are written before the project's folder moves into place and each goes once the
-- cloud has created it, so that a task the cloud refused, or one a kill came before, is created
-- by a later pass and the project names the ones still missing.
create table if not exists template_starter_tasks (
    home_project_id uuid not null references home_projects (id) on delete cascade,
    position integer not null,
    title text not null,
    primary key (home_project_id, position)
);
