-- A link keeps the id of the page it resolved to; once that page is gone the id names nothing, and
-- only links without one wait for a page to answer them. Every removal of a pages row (a deleted
-- file, a document whose id changed, a cascade from its files row) clears the id of the links that
-- pointed at it, in the remover's own transaction, so that the next page of that name takes them
-- and nothing counts or lists them as resolved meanwhile.
create or replace function links_of_deleted_pages() returns trigger language plpgsql as $$
begin
    -- A cascade from files runs one statement per files row, most of which had no page.
    if not exists (select from old_pages) then
        return null;
    end if;
    update links set dst_doc_id = null
    from old_pages
    where links.project_id = old_pages.project_id and links.dst_doc_id = old_pages.doc_id;
    return null;
end
$$;

drop trigger if exists links_of_deleted_pages on pages;
create trigger links_of_deleted_pages after delete on pages referencing old table as old_pages
    for each statement execute function links_of_deleted_pages();

-- The rebuild and large pulls write pages with key checks off (session_replication_role =
-- replica), which skips every trigger not enabled always.
alter table pages enable always trigger links_of_deleted_pages;

-- The links left pointing at pages deleted before now wait like any other.
update links set dst_doc_id = null
where dst_doc_id is not null
  and not exists (select from pages where pages.project_id = links.project_id and pages.doc_id = links.dst_doc_id);
