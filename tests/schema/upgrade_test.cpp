/*
 * Runs each entry of a table of cases through one path: migrate an empty Postgres database to an
 * older version, insert rows with that version's columns, migrate to the end, then compare query
 * results with expected text. CASES holds the data, the parameterised test at the end holds the
 * path, and render turns a result into the text that a Check expects. The order matters, because
 * the seeds are written for the schema of stop_at and the check queries for the final schema. A
 * new case is a new entry and needs no new test code.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/migrations.hpp"
#include "support/pg.hpp"

// A database stopped at an older version, holding rows written in that version's schema, migrates to
// the last version and keeps (and transforms) the rows that the later migrations mean to keep.
namespace pelko {
namespace upgrade_test {

// The version that the second run must reach, so it goes up with each added migration. The schema
// test declares its own constant with the same value, and both have to be raised together. The
// stop versions of the cases stay as they are when this changes, since their seeds were written
// for those schemas.
constexpr int64_t LAST_VERSION = 120;

// One question asked of the migrated database. A case has several when its seed touches several
// tables: the case stopped at 65 looks at pages, at the absence of records, and at collections,
// views and files.
struct Check {
    // Runs after the last migration, so it uses the final table and column names, including ones
    // the seed doesn't set, such as project_uid in the case stopped at 33. A query that returns
    // several rows needs an order by. There, collate "C" fixes byte order whatever the database's
    // locale, which puts "notes/Thumbs.db.txt" before "notes/a.md" because 'T' is 84 and 'a' is
    // 97.
    const char* query;
    // Values appear in the server's text form, so a boolean is t or f. Where the exact text isn't
    // the point, the query does the comparing and this holds just its t: the case stopped at 88
    // casts edited_at back to timestamptz and compares instants, and the one stopped at 115
    // compares kept figures with hashes computed in SQL, so no hash value is written here.
    const char* expected;  // rows joined by "\n", values by "|", NULL as "null"
};

// A plain aggregate filled by position, so the member order here is the order of the values in
// each CASES entry. The strings are pointers to literals, which live as long as the program, so
// copying a case copies no SQL text.
struct UpgradeCase {
    // Does three jobs: it labels the database, it identifies the case in failure messages, and it
    // ends the generated test name. The last allows just letters, digits and underscores, so a
    // space or hyphen here would be refused by GoogleTest.
    const char* name;
    // The last version applied before the seed goes in, so the first migration to meet the rows is
    // stop_at + 1. Neighbouring cases use this to stand on both sides of one migration: rows in
    // dm_channels seeded at 86 are gone at the end, while those seeded at 87, with an org_id, are
    // kept, which places the emptying in version 87.
    int64_t stop_at;
    // Run as one script, parents before children, so that each row can refer to rows already
    // there: workspaces, then projects, then files, then pages. Ids that other statements or
    // expected texts mention are written out. Columns left out take the defaults of that older
    // schema. The case stopped at 86 updates dm_sync instead of inserting, because the table
    // already holds its cursor row at that version; the one stopped at 87 inserts a row per
    // org_id.
    const char* seed;  // statements in the schema of `stop_at`
    // Should cover what must stay as well as what must go. In the case stopped at 31, fifteen
    // paths are seeded and five remain; my_node_modules/a.md and .cachefile are there because they
    // only resemble junk names, and would vanish if the migration matched parts of a path segment.
    // Of the three .md pages, the one under node_modules goes along with its file.
    std::vector<Check> checks;
};

// Flattens a result into one string, so that a check is a single comparison and a failure shows
// all the rows at once. A row with item_key doc:01A, position 0 and a true flag becomes
// "doc:01A|0|t". Nothing is escaped, so a value holding a bar or a line break would read like a
// separator; choose seed values without them.
std::string render(const db::Result& result) {
    std::string out;
    // Rows are taken in the order the server returns them, with no sorting here, so the order by
    // in the query is what makes the text stable. No rows give an empty string; the cases that
    // expect an emptied table ask for count(*) and compare with "0" instead.
    for (int row = 0; row < result.rows(); ++row) {
        // Written before each row but the first, so the text has no trailing line break and can be
        // compared with literals like "notes|folder\nnotes/a.md|doc".
        if (row > 0) out += "\n";
        for (int column = 0; column < result.columns(); ++column) {
            // Also a separator in front, so n columns give n - 1 bars. An empty value still leaves
            // its bars, which keeps the columns countable.
            if (column > 0) out += "|";
            // NULL has to be made visible, or it would look like an empty string. A text value
            // that spells null renders the same way, so an "is null" test belongs in the query
            // when the two must be told apart.
            out += result.get(row, column).value_or("null");
        }
    }
    return out;
}

// The entries are not sorted by stop_at, and none builds on another's rows. Rows that look
// redundant are often the point. In the case stopped at 71, workspace One has two projects named
// general and keeps g2, the older by a day, while General, with a capital, stays although it is
// older still. In workspace Two, g5 and g6 have the same created_at, and g5, which has the lower
// id, is kept though it is inserted after g6. The channel of the dropped g1 goes with it.
const UpgradeCase CASES[] = {
    {
        "JunkCleanupDeletesOnlyJunkPathsAndTheirPages",
        31,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into projects (id, workspace_id, name, slug)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki');
insert into files (project_id, rel_path, content_hash, last_commit)
select 'b0000000-0000-0000-0000-000000000001', p, 'hash', 'c1'
from unnest(array[
    'notes/a.md', 'my_node_modules/a.md', '.cachefile', 'x.venv/y', 'notes/Thumbs.db.txt',
    'node_modules/readme.md', 'src/__pycache__/m.pyc', 'app/.venv/bin/python', '.cache/f', 'web/.next/b.js',
    '.turbo/log', 'tests/.pytest_cache/v', 'docs/.DS_Store', 'Thumbs.db', 'a/desktop.ini']) p;
insert into pages (file_id, project_id, doc_id, rel_path)
select id, project_id, 'doc:' || rel_path, rel_path from files where rel_path like '%.md';
)sql",
        {
            {R"sql(select rel_path from files order by rel_path collate "C")sql",
             ".cachefile\nmy_node_modules/a.md\nnotes/Thumbs.db.txt\nnotes/a.md\nx.venv/y"},
            {R"sql(select rel_path from pages order by rel_path collate "C")sql",
             "my_node_modules/a.md\nnotes/a.md"},
            {R"sql(
select count(*) from files
where last_commit = 'c1' and not local_only and local_only_reason is null and synced_commit is null
  and blob_sha256 is null and not blob_uploaded
)sql",
             "5"},
        },
    },
    {
        "TreeOrderRowsSurviveTheDroppedOrganizedFlag",
        20,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into projects (id, workspace_id, name, slug)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki');
insert into sections (id, project_id, name, position)
values ('c0000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000001', 'Drafts', 2);
insert into tree_order (project_id, item_key, position, section_id, bookmarked, full_width, organized)
values ('b0000000-0000-0000-0000-000000000001', 'doc:01A', 0, 'c0000000-0000-0000-0000-000000000001',
        true, false, true),
       ('b0000000-0000-0000-0000-000000000001', 'dir:notes', 1, null, false, true, false);
)sql",
        {
            {R"sql(
select t.item_key, t.position, s.name, t.bookmarked, t.full_width, t.fav_position, t.archived
from tree_order t left join sections s on s.id = t.section_id
order by t.position
)sql",
             "doc:01A|0|Drafts|t|f|null|f\ndir:notes|1|null|f|t|null|f"},
        },
    },
    {
        "ProjectsAndContextsTakeTheLaterDefaults",
        33,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into projects (id, workspace_id, name, slug, last_synced_commit)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki', 'c9');
insert into home_projects (id, workspace_id, name)
values ('d0000000-0000-0000-0000-0000000000a1', 'a0000000-0000-0000-0000-000000000001', 'Design');
insert into project_contexts (home_project_id, project_id, rel_path, kind)
values ('d0000000-0000-0000-0000-0000000000a1', 'b0000000-0000-0000-0000-000000000001', 'notes/a.md', 'doc'),
       ('d0000000-0000-0000-0000-0000000000a1', 'b0000000-0000-0000-0000-000000000001', 'notes', 'folder');
)sql",
        {
            {R"sql(
select name, slug, last_synced_commit, remote_kind, remote_repo, mode, root_path, space_kind, team_id
from projects
)sql",
             "Wiki|wiki|c9|pelko|null|managed|null|null|null"},
            {R"sql(select rel_path, kind from project_contexts order by rel_path collate "C")sql",
             "notes|folder\nnotes/a.md|doc"},
            // Rows from before the uid carry their own id without hyphens.
            {R"sql(select name, project_uid, channel_id, last_opened_at, visibility from home_projects)sql",
             "Design|d00000000000000000000000000000a1|null|null|public"},
        },
    },
    {
        "AgentThreadsBecomeProjectScopedThreads",
        37,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into projects (id, workspace_id, name, slug)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki');
insert into home_projects (id, workspace_id, name)
values ('d0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'general');
insert into channels (id, home_project_id) values
    ('c1000000-0000-0000-0000-000000000001', 'd0000000-0000-0000-0000-000000000001');
insert into messages (id, channel_id, channel_seq, author_type, author_id, client_msg_id)
values ('c2000000-0000-0000-0000-000000000001', 'c1000000-0000-0000-0000-000000000001', 1, 'human', 'user_1',
        'c3000000-0000-0000-0000-000000000001');
insert into agent_threads (id, project_id, title, status) values
    ('01T1', 'b0000000-0000-0000-0000-000000000001', 'Plain', 'idle');
insert into agent_threads (id, project_id, title, status, channel_id, root_message_id) values
    ('01T2', 'b0000000-0000-0000-0000-000000000001', 'Reply', 'running',
     'c1000000-0000-0000-0000-000000000001',
     'c2000000-0000-0000-0000-000000000001');
insert into agent_events (thread_id, turn_id, kind, payload)
values ('01T1', 'turn1', 'turnCompleted', '{"kind": "turnCompleted"}');
)sql",
        {
            {R"sql(
select id, title, status, scope, project_id is not null, workspace_id, archived_at, home_project_id,
       permission_mode, cloud_turn_id, task_run_id, reasoning_effort, chain_depth, channel_id is not null
from agent_threads order by id
)sql",
             "01T1|Plain|idle|project|t|null|null|null|ask|null|null|null|0|f\n"
             "01T2|Reply|running|project|t|null|null|null|ask|null|null|null|0|t"},
            {R"sql(select thread_id, turn_id, kind, payload ->> 'kind' from agent_events)sql",
             "01T1|turn1|turnCompleted|turnCompleted"},
        },
    },
    {
        "ScopeGrantsCarryOverAndEveryServerGetsItsPersonGrant",
        55,
        R"sql(
insert into workspaces (id, name, root_path) values
    ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one'),
    ('a0000000-0000-0000-0000-000000000002', 'Two', '/w/two');
insert into home_projects (id, workspace_id, name) values
    ('d0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'hone'),
    ('d0000000-0000-0000-0000-000000000002', 'a0000000-0000-0000-0000-000000000002', 'htwo');
insert into mcp_servers (id, workspace_id, name, slug, command, enabled) values
    ('e0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001',
     'alpha', 'alpha', 'a', true),
    ('e0000000-0000-0000-0000-000000000002', 'a0000000-0000-0000-0000-000000000001',
     'beta', 'beta', 'b', false),
    ('e0000000-0000-0000-0000-000000000003', 'a0000000-0000-0000-0000-000000000002',
     'gamma', 'gamma', 'g', true);
insert into mcp_server_scopes (mcp_server_id, home_project_id) values
    ('e0000000-0000-0000-0000-000000000001', 'd0000000-0000-0000-0000-000000000001'),
    ('e0000000-0000-0000-0000-000000000001', 'd0000000-0000-0000-0000-000000000002'),
    ('e0000000-0000-0000-0000-000000000003', 'd0000000-0000-0000-0000-000000000002');
insert into composio_app_scopes (app_slug, home_project_id) values
    ('gmail', 'd0000000-0000-0000-0000-000000000001'),
    ('slack', 'd0000000-0000-0000-0000-000000000002');
)sql",
        {
            // A server's project grant belongs to the server's workspace, an app's to the project's.
            {R"sql(
select w.name, a.capability_kind, coalesce(m.name, a.capability_ref), a.scope_kind, h.name, a.state, a.source,
       a.rationale
from capability_attachment a
join workspaces w on w.id = a.workspace_id
left join mcp_servers m on m.id::text = a.capability_ref and a.capability_kind = 'mcp'
left join home_projects h on h.id = a.scope_id
order by w.name collate "C", a.capability_kind collate "C", coalesce(m.name, a.capability_ref) collate "C",
         a.scope_kind collate "C", h.name collate "C"
)sql",
             "One|app|gmail|project|hone|active|human|null\n"
             "One|mcp|alpha|person|null|active|human|null\n"
             "One|mcp|alpha|project|hone|active|human|null\n"
             "One|mcp|alpha|project|htwo|active|human|null\n"
             "One|mcp|beta|person|null|active|human|null\n"
             "Two|app|slack|project|htwo|active|human|null\n"
             "Two|mcp|gamma|person|null|active|human|null\n"
             "Two|mcp|gamma|project|htwo|active|human|null"},
            {R"sql(
select count(*) from pg_class where relname in ('mcp_server_scopes', 'composio_app_scopes')
)sql",
             "0"},
        },
    },
    {
        "CapabilityAttachmentsSurviveTheDroppedLegacyTables",
        56,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into capability_attachment
    (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state, source)
values ('a0000000-0000-0000-0000-000000000001', 'skill', 'notes', 'person', null, 'active', 'human'),
       ('a0000000-0000-0000-0000-000000000001', 'skill', 'notes', 'person', null, 'active', 'human'),
       ('a0000000-0000-0000-0000-000000000001', 'app', 'gmail', 'team',
        'f0000000-0000-0000-0000-000000000001', 'pending', 'agent');
)sql",
        {
            {R"sql(
select capability_kind, capability_ref, scope_kind, scope_id, state, source, rationale
from capability_attachment order by capability_kind collate "C"
)sql",
             "app|gmail|team|f0000000-0000-0000-0000-000000000001|pending|agent|null\n"
             "skill|notes|person|null|active|human|null\n"
             "skill|notes|person|null|active|human|null"},
        },
    },
    {
        "PagesSurviveTheDroppedRecordsTable",
        65,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into projects (id, workspace_id, name, slug)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki');
insert into files (id, project_id, rel_path, content_hash) values
    ('c0000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000001', 'notes/a.md', 'h1'),
    ('c0000000-0000-0000-0000-000000000002', 'b0000000-0000-0000-0000-000000000001', 'tasks/r1.md', 'h2');
insert into pages
    (file_id, project_id, doc_id, rel_path, title, valid, icon, doc_updated, type, aliases, archived)
values ('c0000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000001', '01D1', 'notes/a.md',
        'Alpha', false, 'star', '2024-01-01T00:00:00Z', 'note', '{al}', true);
insert into collections (id, project_id, rel_path, name, schema, owner_doc) values
    ('c1000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000001', 'tasks', 'Tasks',
     '{"fields": []}', null);
insert into records (collection_id, rel_path, data, title, archived)
values ('c1000000-0000-0000-0000-000000000001', 'tasks/r1.md', '{"status": "open"}', 'R1', false);
insert into views (collection_id, rel_path, name, type, config)
values ('c1000000-0000-0000-0000-000000000001', 'tasks/_views/board.yaml', 'Board', 'kanban', '{}');
)sql",
        {
            {R"sql(
select doc_id, rel_path, title, valid, icon, doc_updated, type, aliases, archived, collection_id,
       prop_data, body_tsv
from pages
)sql",
             "01D1|notes/a.md|Alpha|f|star|2024-01-01T00:00:00Z|note|{al}|t|null|{}|null"},
            {"select to_regclass('records') is null", "t"},
            {"select rel_path, name, schema, owner_doc, archived from collections",
             "tasks|Tasks|{\"fields\": []}|null|f"},
            {"select v.rel_path, v.type from views v join collections c on c.id = v.collection_id",
             "tasks/_views/board.yaml|kanban"},
            {R"sql(select rel_path from files order by rel_path collate "C")sql", "notes/a.md\ntasks/r1.md"},
        },
    },
    {
        "RecordPagesKeepTheirCollectionAndProperties",
        66,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into projects (id, workspace_id, name, slug)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki');
insert into files (id, project_id, rel_path, content_hash) values
    ('c0000000-0000-0000-0000-000000000002', 'b0000000-0000-0000-0000-000000000001', 'tasks/r1.md', 'h2');
insert into collections (id, project_id, rel_path, name, schema) values
    ('c1000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000001', 'tasks', 'Tasks', '{}');
insert into pages (file_id, project_id, doc_id, rel_path, title, collection_id, prop_data)
values ('c0000000-0000-0000-0000-000000000002', 'b0000000-0000-0000-0000-000000000001', '01R1', 'tasks/r1.md',
        'R1', 'c1000000-0000-0000-0000-000000000001', '{"status": "open"}');
)sql",
        {
            {R"sql(
select p.doc_id, c.rel_path, p.prop_data, p.body_tsv
from pages p join collections c on c.id = p.collection_id
)sql",
             "01R1|tasks|{\"status\": \"open\"}|null"},
        },
    },
    {
        "ScopedAppStateStartsEmptyAndSidebarRowsStay",
        70,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into app_state (workspace_id, app_slug, namespace, key, value)
values ('a0000000-0000-0000-0000-000000000001', 'todo', 'items', 'k', '[1, 2]');
insert into home_sections (id, workspace_id, name, position)
values ('c0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Pinned', 1);
insert into home_sidebar_order (workspace_id, item_key, section_id, position)
values ('a0000000-0000-0000-0000-000000000001', 'proj:x', 'c0000000-0000-0000-0000-000000000001', 3);
)sql",
        {
            {"select count(*) from app_state", "0"},
            {R"sql(
select string_agg(column_name, ',' order by ordinal_position)
from information_schema.columns where table_schema = 'public' and table_name = 'app_state'
)sql",
             "scope,owner_id,app_slug,namespace,key,value,updated_at"},
            {R"sql(
select o.item_key, s.name, o.position
from home_sidebar_order o join home_sections s on s.id = o.section_id
)sql",
             "proj:x|Pinned|3"},
        },
    },
    {
        "OnlyTheOldestGeneralProjectOfAWorkspaceStays",
        71,
        R"sql(
insert into workspaces (id, name, root_path) values
    ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one'),
    ('a0000000-0000-0000-0000-000000000002', 'Two', '/w/two');
insert into home_projects (id, workspace_id, name, created_at, project_uid) values
    ('f0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001',
     'general', '2024-01-02', 'g1'),
    ('f0000000-0000-0000-0000-000000000002', 'a0000000-0000-0000-0000-000000000001',
     'general', '2024-01-01', 'g2'),
    ('f0000000-0000-0000-0000-000000000003', 'a0000000-0000-0000-0000-000000000001',
     'General', '2023-06-01', 'g3'),
    ('f0000000-0000-0000-0000-000000000004', 'a0000000-0000-0000-0000-000000000001',
     'design', '2024-01-05', 'g4'),
    ('f0000000-0000-0000-0000-000000000006', 'a0000000-0000-0000-0000-000000000002',
     'general', '2024-02-01', 'g6'),
    ('f0000000-0000-0000-0000-000000000005', 'a0000000-0000-0000-0000-000000000002',
     'general', '2024-02-01', 'g5'),
    ('f0000000-0000-0000-0000-000000000007', 'a0000000-0000-0000-0000-000000000002',
     'general', '2024-03-01', 'g7');
insert into channels (home_project_id, title) values
    ('f0000000-0000-0000-0000-000000000001', 'of a duplicate'),
    ('f0000000-0000-0000-0000-000000000002', 'of the oldest');
insert into app_state (scope, owner_id, app_slug, namespace, key, value) values
    ('workspace', 'a0000000-0000-0000-0000-000000000001', 'todo', 'items', 'k', '{"a": 1}'),
    ('project', 'f0000000-0000-0000-0000-000000000004', 'todo', 'items', 'k', '2');
)sql",
        {
            {R"sql(
select w.name, h.name, h.project_uid
from home_projects h join workspaces w on w.id = h.workspace_id
order by h.project_uid collate "C"
)sql",
             "One|general|g2\nOne|General|g3\nOne|design|g4\nTwo|general|g5"},
            {"select title from channels", "of the oldest"},
            {R"sql(select scope, owner_id, app_slug, value from app_state order by scope collate "C")sql",
             "project|f0000000-0000-0000-0000-000000000004|todo|2\n"
             "workspace|a0000000-0000-0000-0000-000000000001|todo|{\"a\": 1}"},
        },
    },
    {
        "StoredAskModeBecomesNoChoice",
        73,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'One', '/w/one');
insert into home_projects (id, workspace_id, name, project_uid) values
    ('f0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001',
     'a', 'u1'),
    ('f0000000-0000-0000-0000-000000000002', 'a0000000-0000-0000-0000-000000000001',
     'b', 'u2'),
    ('f0000000-0000-0000-0000-000000000003', 'a0000000-0000-0000-0000-000000000001',
     'c', 'u3');
insert into project_agent_cache (home_project_id, name, has_avatar, default_driver, default_mode) values
    ('f0000000-0000-0000-0000-000000000001', 'Ada', true, 'codex', 'ask'),
    ('f0000000-0000-0000-0000-000000000002', 'Bo', false, null, 'plan');
insert into project_agent_cache (home_project_id, name) values ('f0000000-0000-0000-0000-000000000003', 'Cy');
)sql",
        {
            {R"sql(
select h.name, c.name, c.has_avatar, c.default_driver, c.default_mode
from project_agent_cache c join home_projects h on h.id = c.home_project_id
order by h.name
)sql",
             "a|Ada|t|codex|null\nb|Bo|f|null|plan\nc|Cy|f|null|null"},
        },
    },
    {
        "DirectMessageCacheIsEmptiedForThePerOrganisationForm",
        86,
        R"sql(
insert into dm_channels (id, dm_key, peer_id, peer_name, peer_email, last_seq, last_read_seq)
values ('d1000000-0000-0000-0000-000000000001', 'k1', 'user_2', 'Bo', 'bo@example.com', 5, 4);
insert into dm_messages (id, channel_id, channel_seq, author_id, content, client_msg_id, created_at)
values ('d2000000-0000-0000-0000-000000000001', 'd1000000-0000-0000-0000-000000000001', 5, 'user_2', 'hi',
        'd3000000-0000-0000-0000-000000000001', '2024-05-01T10:00:00.000Z');
update dm_sync set last_event_seq = 42;
insert into channel_cache
    (id, space_project_id, title, last_seq, last_read_seq, mentions, project_uid, visibility)
values ('c1000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000001', 'General', 7, 6, 3,
        'org-general', 'public');
insert into channel_messages_cache
    (id, channel_id, channel_seq, author_id, content, client_msg_id, created_at)
values ('c2000000-0000-0000-0000-000000000001', 'c1000000-0000-0000-0000-000000000001', 7, 'user_1', 'hello',
        'c3000000-0000-0000-0000-000000000001', '2024-05-01T09:00:00.000Z');
insert into message_reactions_cache (message_id, participant_id, emoji)
values ('c2000000-0000-0000-0000-000000000001', 'user_2', ':+1:');
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'W', '/w');
insert into home_projects (workspace_id, name, project_uid, channel_id)
values ('a0000000-0000-0000-0000-000000000001', 'general', 'org-general', 'c1000000-0000-0000-0000-000000000001');
)sql",
        {
            {"select (select count(*) from dm_channels), (select count(*) from dm_messages), "
             "(select count(*) from dm_sync)",
             "0|0|0"},
            {"select title, last_seq, last_read_seq, mentions, project_uid, visibility from channel_cache",
             "General|7|6|3|org-general|public"},
            {R"sql(
select content, channel_seq, author_type, state, created_at, edited_at, metadata from channel_messages_cache
)sql",
             "hello|7|human|sent|2024-05-01T09:00:00.000Z|null|null"},
            {"select participant_id, emoji from message_reactions_cache", "user_2|:+1:"},
        },
    },
    {
        "PerOrganisationDirectMessagesStayAndCounterpartsWaitForTheRefresh",
        87,
        R"sql(
insert into dm_channels (id, dm_key, peer_id, peer_name, peer_email, last_seq, last_read_seq, org_id)
values ('d1000000-0000-0000-0000-000000000001', 'k1', 'user_2', 'Bo', 'bo@example.com', 5, 4, 'org_1');
insert into dm_messages (id, channel_id, channel_seq, author_id, content, client_msg_id, created_at, org_id)
values ('d2000000-0000-0000-0000-000000000001', 'd1000000-0000-0000-0000-000000000001', 5, 'user_2', 'hi',
        'd3000000-0000-0000-0000-000000000001', '2024-05-01T10:00:00.000Z', 'org_1');
insert into dm_sync (org_id, last_event_seq) values ('org_1', 42);
)sql",
        {
            {"select dm_key, last_seq, last_read_seq, org_id, archived_seq, peers from dm_channels",
             "k1|5|4|org_1|null|[]"},
            {R"sql(
select content, channel_seq, author_type, reply_to, state, org_id, created_at, edited_at from dm_messages
)sql",
             "hi|5|human|null|sent|org_1|2024-05-01T10:00:00.000Z|null"},
            {"select org_id, last_event_seq from dm_sync", "org_1|42"},
        },
    },
    {
        "EditStampsTurnIntoTextThatReadsAsTheSameInstant",
        88,
        R"sql(
insert into dm_channels (id, org_id) values ('d1000000-0000-0000-0000-000000000001', 'org_1');
insert into dm_messages (id, channel_id, channel_seq, author_id, content, client_msg_id, created_at, org_id,
                         edited_at)
values ('d2000000-0000-0000-0000-000000000001', 'd1000000-0000-0000-0000-000000000001', 1, 'u', 'edited',
        'd3000000-0000-0000-0000-000000000001', 'x', 'org_1', '2024-05-01 10:00:00+00'),
       ('d2000000-0000-0000-0000-000000000002', 'd1000000-0000-0000-0000-000000000001', 2, 'u', 'plain',
        'd3000000-0000-0000-0000-000000000002', 'x', 'org_1', null);
insert into channel_cache (id) values ('c1000000-0000-0000-0000-000000000001');
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'W', '/w');
insert into home_projects (workspace_id, name, project_uid, channel_id)
values ('a0000000-0000-0000-0000-000000000001', 'general', 'u1', 'c1000000-0000-0000-0000-000000000001');
insert into channel_messages_cache
    (id, channel_id, channel_seq, author_id, client_msg_id, created_at, edited_at)
values ('c2000000-0000-0000-0000-000000000001', 'c1000000-0000-0000-0000-000000000001', null, 'agent',
        'c3000000-0000-0000-0000-000000000001', 'x', '2024-05-02 08:30:00.5+00');
)sql",
        {
            {R"sql(
select content, pg_typeof(edited_at), edited_at::timestamptz = '2024-05-01 10:00:00+00'
from dm_messages order by channel_seq
)sql",
             "edited|text|t\nplain|text|null"},
            {R"sql(
select channel_seq, pg_typeof(edited_at), edited_at::timestamptz = '2024-05-02 08:30:00.5+00'
from channel_messages_cache
)sql",
             "null|text|t"},
        },
    },
    {
        "ProjectChannelsTakeTheOrganisationOfTheirHomeProjectAndTheRestAreDropped",
        103,
        R"sql(
insert into organizations (id, workos_org_id, name) values ('e0000000-0000-0000-0000-000000000001', 'org_a', 'A');
insert into workspaces (id, organization_id, name, root_path)
values ('a0000000-0000-0000-0000-000000000001', 'e0000000-0000-0000-0000-000000000001', 'A', '/a'),
       ('a0000000-0000-0000-0000-000000000002', null, 'Loose', '/l');
insert into channel_cache (id, title)
values ('c1000000-0000-0000-0000-000000000001', 'bound'), ('c1000000-0000-0000-0000-000000000002', 'loose'),
       ('c1000000-0000-0000-0000-000000000003', 'unbound');
insert into channel_messages_cache (id, channel_id, channel_seq, author_id, client_msg_id, created_at)
values ('c2000000-0000-0000-0000-000000000001', 'c1000000-0000-0000-0000-000000000001', 1, 'u',
        'c3000000-0000-0000-0000-000000000001', 'x'),
       ('c2000000-0000-0000-0000-000000000003', 'c1000000-0000-0000-0000-000000000003', 1, 'u',
        'c3000000-0000-0000-0000-000000000003', 'x');
insert into home_projects (workspace_id, name, project_uid, channel_id)
values ('a0000000-0000-0000-0000-000000000001', 'general', 'u1', 'c1000000-0000-0000-0000-000000000001'),
       ('a0000000-0000-0000-0000-000000000002', 'general', 'u2', 'c1000000-0000-0000-0000-000000000002');
)sql",
        {
            {"select title, coalesce(org_id, '-') from channel_cache order by title", "bound|org_a\nloose|-"},
            {"select channel_id from channel_messages_cache", "c1000000-0000-0000-0000-000000000001"},
        },
    },
    {
        // Rows recorded without their deletions would hide those deletions from the rows' readers.
        "HistoryRowsAreRecordedAgainWithTheirDeletions",
        112,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'W', '/w');
insert into projects (id, workspace_id, name, slug)
values ('b0000000-0000-0000-0000-000000000001', 'a0000000-0000-0000-0000-000000000001', 'Wiki', 'wiki');
insert into history_commits (project_id, seq, sha, author, email, message, committed_at)
values ('b0000000-0000-0000-0000-000000000001', 0, 'c', 'a', 'e', 'm', 1);
insert into history_paths (project_id, rel_path, seq) values ('b0000000-0000-0000-0000-000000000001', 'a.md', 0);
insert into history_marks (project_id, head_sha, next_seq, merges)
values ('b0000000-0000-0000-0000-000000000001', 'c', 1, false);
)sql",
        {
            {R"sql(
select (select count(*) from history_marks), (select count(*) from history_commits),
       (select count(*) from history_paths), (select count(*) from projects)
)sql",
             "0|0|0|1"},
        },
    },
    {
        "EachProjectKeepsTheFigureOfItsPagesNames",
        115,
        R"sql(
insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'W', '/w');
insert into projects (id, workspace_id, name, slug)
select ('b0000000-0000-0000-0000-00000000000' || n)::uuid, 'a0000000-0000-0000-0000-000000000001', n, n
from unnest(array['1', '2', '3']) n;
insert into files (project_id, rel_path, content_hash)
select ('b0000000-0000-0000-0000-00000000000' || n)::uuid, p, 'h'
from (values ('1', 'a.md'), ('1', 'b.md'), ('1', 'c.md'), ('2', 'a.md')) v (n, p);
insert into pages (file_id, project_id, doc_id, rel_path, title, aliases)
select id, project_id, upper(rel_path), rel_path, case rel_path when 'b.md' then null else 'T ' || rel_path end,
       case rel_path when 'c.md' then array['C', 'See'] else '{}' end
from files;
)sql",
        {
            // The figures against the pages' own, the hash written out; the project without pages
            // keeps "0:0".
            {R"sql(select right(projects.id::text, 1), kept.pages || ':' || kept.names =
       (select count(*) || ':' || coalesce(sum(hashtextextended(doc_id, 1) # hashtextextended(rel_path, 2) #
                coalesce(hashtextextended(title, 3), 0) # coalesce(hash_array_extended(aliases, 4), 0)), 0)
        from pages where pages.project_id = projects.id), kept.pages
from projects join page_names kept on kept.project_id = projects.id order by projects.id)sql",
             "1|t|3\n2|t|1\n3|t|0"},
        },
    },
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

// Carries no set-up or shared state: each case prepares its database inside the test body, so a
// case can be run alone. The class is there to give TEST_P its parameter type.
class UpgradeKeepsRows : public testing::TestWithParam<UpgradeCase> {};

// Written once and run for each entry of CASES. In the case stopped at 73, the seed stores the
// modes 'ask' and 'plan' and one row without a mode; the second run then starts with migration 74,
// and the check reads null, plan and null, because 'ask' has been turned into no choice.
TEST_P(UpgradeKeepsRows, FromTheStoppedVersionToTheLast) {
    const auto& c = GetParam();
    // Starts without any migration, unlike the fresh_database_url of the schema test, since the
    // first run has to begin at version 1 and stop early. The label is the case's name, so each
    // case asks for a database under its own.
    auto pool = db::connect(test::empty_database_url(c.name));
    // The third argument is the version to stop at, inclusive: with 31, migration 31 is applied
    // and 32 is not.
    migrations::run(pool, migrations::embedded(), c.stop_at);
    // ASSERT ends the case here if the run stopped elsewhere. Otherwise the seed could fail on a
    // missing column, or be written after the migration it is meant to go through, and the failure
    // would point at the wrong cause.
    ASSERT_EQ(migrations::applied_version(pool), c.stop_at);

    // Has to stand between the two runs, while the old tables still exist with their old columns:
    // mcp_server_scopes, for instance, can be filled at 55 but is gone at the end. The temporary
    // from acquire() ends with this statement, so the test holds no connection of its own while
    // the second run works.
    pool.acquire()->exec_script(c.seed);
    // Without a limit the run goes on to the last embedded migration. It continues after stop_at,
    // so the case stopped at 115 sends its rows through five migrations, 116 to 120, and the one
    // stopped at 20 through a hundred.
    migrations::run(pool, migrations::embedded());
    // Tells a run that ended at another version from one that finished but handled the rows
    // wrongly. If a migration is added without raising LAST_VERSION, each case ends here, before
    // its checks.
    ASSERT_EQ(migrations::applied_version(pool), LAST_VERSION);

    // Taken after the migrations and kept for all the checks, unlike the one-statement use for the
    // seed.
    auto lease = pool.acquire();
    // The checks only read, so they don't affect one another and their order carries no meaning.
    // EXPECT in the body lets the loop go on after a mismatch, so one run can show several failing
    // checks of a case.
    for (const auto& check : c.checks) {
        // Adds the query to a failure in this pass and is removed at its end. Without it, a case
        // with several checks would show two differing texts but not which query they came from.
        SCOPED_TRACE(check.query);
        // render returns a std::string, so the comparison is by characters although expected is a
        // plain pointer; two const char* values would be compared by address. In the case stopped
        // at 103 the first check gives "bound|org_a\nloose|-": the query writes '-' for a null
        // org_id, and the channel without a home project is absent.
        EXPECT_EQ(render(lease->exec(check.query)), check.expected);
    }
}

// ValuesIn copies the entries out of CASES, and each copy becomes a test of its own that can be
// picked by name, as in
// "StoppedVersions/UpgradeKeepsRows.FromTheStoppedVersionToTheLast/At73_StoredAskModeBecomesNoChoice".
// An entry added to the array is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(StoppedVersions, UpgradeKeepsRows, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<UpgradeCase>& info) {
                             // Gives At31_JunkCleanupDeletesOnlyJunkPathsAndTheirPages for the
                             // first entry. GoogleTest's default would be the entry's index, which
                             // shifts when another is inserted before it. The names must be unique
                             // within the suite, so two cases may share a stop_at as long as their
                             // own names differ.
                             return "At" + std::to_string(info.param.stop_at) + "_" + info.param.name;
                         });

}  // namespace upgrade_test
}  // namespace pelko
