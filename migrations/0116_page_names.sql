-- The figure of the names links resolve by, kept per project: how many pages it has and the exact
-- sum of a hash of each page's names. A save learns from this one row whether the link candidates
-- it kept are still those of the project's pages, instead of hashing every page of the project.
-- The triggers on pages keep it in the writer's own transaction, so it is never ahead of or
-- behind the rows it counts.
create table if not exists page_names (
    project_id uuid primary key references projects (id) on delete cascade,
    pages bigint not null,
    names numeric not null
);

-- The hash of the names of one pages row: its doc_id, rel_path, title and aliases.
create or replace function page_names_hash(doc_id text, rel_path text, title text, aliases text[])
returns numeric language sql immutable parallel safe
return (hashtextextended(doc_id, 1) # hashtextextended(rel_path, 2) # coalesce(hashtextextended(title, 3), 0) #
        coalesce(hash_array_extended(aliases, 4), 0))::numeric;

-- Each statement adds the rows it wrote and takes away the rows it replaced or removed. A
-- statement whose rows leave a project's figure as it was writes nothing: a save that changes only
-- a body takes no lock on the figure's row, so saves of different documents never wait on each
-- other. The rows of several projects are added in one order, so two statements never wait on
-- each other's rows crosswise.
create or replace function page_names_add(changed_projects uuid[], changed_pages bigint[], changed_names numeric[])
returns void language plpgsql as $$
begin
    insert into page_names as kept (project_id, pages, names)
    select * from unnest(changed_projects, changed_pages, changed_names) as changed (project_id, pages, names)
    where changed.pages <> 0 or changed.names <> 0
    order by changed.project_id
    on conflict (project_id) do update set pages = kept.pages + excluded.pages, names = kept.names + excluded.names;
end
$$;

create or replace function page_names_inserted() returns trigger language plpgsql as $$
begin
    -- An upsert whose rows all existed fires this with no rows.
    if not exists (select from new_pages) then
        return null;
    end if;
    perform page_names_add(array_agg(project_id), array_agg(pages), array_agg(names))
    from (select project_id, count(*) as pages, sum(page_names_hash(doc_id, rel_path, title, aliases)) as names
          from new_pages group by project_id) as changed;
    return null;
end
$$;

create or replace function page_names_updated() returns trigger language plpgsql as $$
begin
    if not exists (select from new_pages) then
        return null;
    end if;
    perform page_names_add(array_agg(project_id), array_agg(pages), array_agg(names))
    from (select project_id, sum(pages)::bigint as pages, sum(names) as names
          from (select project_id, 1 as pages, page_names_hash(doc_id, rel_path, title, aliases) as names
                from new_pages
                union all
                select project_id, -1, -page_names_hash(doc_id, rel_path, title, aliases) from old_pages) as written
          group by project_id) as changed;
    return null;
end
$$;

-- A delete only ever lowers a figure that its rows' inserts made. It updates and never inserts:
-- when a project is deleted its pages go by cascade after the project's row, and its figure's
-- row goes with the project.
create or replace function page_names_deleted() returns trigger language plpgsql as $$
begin
    -- A cascade from files runs one statement per files row, most of which had no page.
    if not exists (select from old_pages) then
        return null;
    end if;
    update page_names as kept set pages = kept.pages - gone.pages, names = kept.names - gone.names
    from (select project_id, count(*) as pages, sum(page_names_hash(doc_id, rel_path, title, aliases)) as names
          from old_pages group by project_id) as gone
    where kept.project_id = gone.project_id;
    return null;
end
$$;

drop trigger if exists page_names_inserted on pages;
create trigger page_names_inserted after insert on pages referencing new table as new_pages
    for each statement execute function page_names_inserted();
drop trigger if exists page_names_updated on pages;
create trigger page_names_updated after update on pages referencing old table as old_pages new table as new_pages
    for each statement execute function page_names_updated();
drop trigger if exists page_names_deleted on pages;
create trigger page_names_deleted after delete on pages referencing old table as old_pages
    for each statement execute function page_names_deleted();

-- The rebuild and large pulls write pages with key checks off (session_replication_role =
-- replica), which skips every trigger not enabled always.
alter table pages enable always trigger page_names_inserted;
alter table pages enable always trigger page_names_updated;
alter table pages enable always trigger page_names_deleted;

insert into page_names (project_id, pages, names)
select projects.id, count(pages.id), coalesce(sum(page_names_hash(pages.doc_id, pages.rel_path, pages.title, pages.aliases)), 0)
from projects left join pages on pages.project_id = projects.id
group by projects.id
on conflict (project_id) do update set pages = excluded.pages, names = excluded.names;
