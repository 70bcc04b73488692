/*
 * Runs many kinds of write against the pages table of a test database and compares the stored
 * per-project row of page_names with a sum worked out from pages. The fixture seeds one workspace
 * and two projects; insert_pages builds SQL text and copy_pages talks to libpq directly, so rows
 * arrive both by statement and by COPY. disagreements() compares the two figures for all projects,
 * while kept() reads the stored one alone. Other tests take a second connection while a
 * transaction is open to see which rows it locks, or change the triggers on pages and ask whether
 * key checks may still be left out.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "index/key_checks.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

// The figure of each project's page names (page_names), kept by the triggers on pages, against
// the same figure summed from the pages themselves after every kind of write a pages row sees.
namespace pelko {
namespace {

// The two ids differ in their last digit alone, so a query ordered by project id lists A before B.
// SetUp uses the same text as the project's name and slug.
constexpr const char* PROJECT_A = "b0000000-0000-0000-0000-00000000000a";
constexpr const char* PROJECT_B = "b0000000-0000-0000-0000-00000000000b";

// Files rows with their pages, in one statement each: (project, rel_path, doc_id, title).
std::string insert_pages(const std::vector<std::vector<std::string>>& rows) {
    std::string values;
    for (const auto& row : rows) {
        if (!values.empty()) values += ", ";
        // An empty title turns into SQL null, so the row {a, "b.md", "B", ""} gives a page without
        // a title. The cast makes the column a uuid; without it the values would be text and could
        // not go into files.project_id.
        values += "('" + row[0] + "'::uuid, '" + row[1] + "', '" + row[2] + "', " +
                  (row[3].empty() ? std::string("null") : "'" + row[3] + "'") + ")";
    }
    // The files are inserted first and return their new ids; joining them back to the given rows
    // on (project_id, rel_path) pairs a page with its file. All pages of the batch go in with one
    // insert, even when they belong to two projects.
    return "with given (project_id, rel_path, doc_id, title) as (values " + values +
           "), made as (insert into files (project_id, rel_path, content_hash) select project_id, rel_path, "
           "'h' "
           "from given returning id, project_id, rel_path) insert into pages (file_id, project_id, doc_id, "
           "rel_path, title) select made.id, made.project_id, given.doc_id, given.rel_path, given.title from "
           "made join given using (project_id, rel_path)";
}

// Sends rows already in COPY's text format: tabs between columns, \N for null, a newline after
// each row. It works on the raw libpq handle and returns void because the ASSERT macros need a
// void function to return from.
void copy_pages(db::Connection& connection, const std::string& rows) {
    PGconn* conn = connection.raw();
    PGresult* started =
        PQexec(conn, "copy pages (file_id, project_id, doc_id, rel_path, title, aliases) from stdin");
    ASSERT_EQ(PQresultStatus(started), PGRES_COPY_IN) << PQresultErrorMessage(started);
    PQclear(started);
    ASSERT_EQ(PQputCopyData(conn, rows.data(), static_cast<int>(rows.size())), 1);
    ASSERT_EQ(PQputCopyEnd(conn, nullptr), 1);
    // Stays false if no result arrives at all, so the check after the loop also catches a COPY
    // that ended without an answer.
    bool copied = false;
    // libpq takes no new command on the connection until PQgetResult has returned null, so the
    // loop reads to the end even after a failed result.
    while (PGresult* result = PQgetResult(conn)) {
        copied = PQresultStatus(result) == PGRES_COMMAND_OK;
        EXPECT_TRUE(copied) << PQresultErrorMessage(result);
        PQclear(result);
    }
    EXPECT_TRUE(copied);
}

// Gives a test two projects in one workspace, with no pages yet. SetUp runs again for each test,
// so no test builds on the rows of another.
class PageNames : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("page_names"));
        exec(
            R"(insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'W', '/w'))");
        for (const char* id : {PROJECT_A, PROJECT_B})
            exec(
                fmt::format("insert into projects (id, workspace_id, name, slug) values ('{0}', "
                            "'a0000000-0000-0000-0000-000000000001', '{0}', '{0}')",
                            id));
    }

    // The lease is a temporary, so it ends with this statement. The SQL runs outside
    // db::transaction and is committed before the next call looks at it.
    void exec(const std::string& sql) { db::Lease(pool.acquire())->exec(sql); }

    // Each project's kept figure beside the one summed from its pages, with the hash written out
    // here rather than taken from the schema's function; a project with no row keeps "0:0".
    std::vector<std::string> disagreements() {
        // The column hashes of a page are combined by xor and then summed over the pages, so the
        // order of rows does not matter. The seeds 1 to 4 tell the columns apart: the same text as
        // a title or as a doc_id hashes differently. A project without pages sums to "0:0".
        db::Result rows = db::Lease(pool.acquire())->exec(R"(
select projects.id, coalesce(kept.pages::text || ':' || kept.names::text, '0:0'),
       (select count(*)::text || ':' || coalesce(sum(hashtextextended(doc_id, 1) # hashtextextended(rel_path, 2) #
                coalesce(hashtextextended(title, 3), 0) # coalesce(hash_array_extended(aliases, 4), 0)), 0)::text
        from pages where pages.project_id = projects.id)
from projects left join page_names kept on kept.project_id = projects.id order by projects.id)");
        std::vector<std::string> out;
        for (int row = 0; row < rows.rows(); ++row) {
            // Both figures are text of the form count:sum. Putting them in the message means a
            // failed comparison with an empty list prints which project is off and by how much.
            if (rows.text(row, 1) != rows.text(row, 2))
                out.push_back(rows.text(row, 0) + " keeps " + rows.text(row, 1) + ", has " +
                              rows.text(row, 2));
        }
        return out;
    }

    // Gives "none" when the project has no row, which differs from "0:0", the figure of a row that
    // counts no pages.
    std::string kept(const char* project) {
        db::Result rows = db::Lease(pool.acquire())
                              ->exec("select pages || ':' || names from page_names where project_id = $1",
                                     {db::param(std::string(project))});
        return rows.rows() == 0 ? "none" : rows.text(0, 0);
    }

    db::Pool pool;
};

// Runs the steps in order against one database and compares both projects after each. Later steps
// need the rows of earlier ones: E and F must be copied in before E can move to the other project
// and F can be deleted, so a step cannot be reordered freely.
TEST_F(PageNames, EveryKindOfWriteLeavesEachProjectsFigureThatOfItsPages) {
    struct Step {
        const char* name;
        std::function<void(db::Connection&)> write;
    };
    // The text is moved into the returned closure, so it outlives the temporary string that
    // insert_pages or a concatenation produced.
    const auto sql = [](std::string text) {
        return [text = std::move(text)](db::Connection& connection) { connection.exec(text); };
    };
    const std::string a = PROJECT_A;
    const std::string b = PROJECT_B;
    const std::vector<Step> steps = {
        {"rows of both projects inserted in one statement", sql(insert_pages({{a, "a.md", "A", "Alpha"},
                                                                              {a, "b.md", "B", ""},
                                                                              {a, "c.md", "C", "Gamma"},
                                                                              {b, "x.md", "X", "Ex"},
                                                                              {b, "y.md", "Y", "Why"}}))},
        {"an upsert that renames one page and adds another",
         [&](db::Connection& connection) {
             // The page of D needs a files row to name, so that row goes in first.
             connection.exec(
                 "insert into files (project_id, rel_path, content_hash) values ($1, 'd.md', 'h')",
                 {db::param(a)});
             // Here a.md meets the existing (project_id, doc_id) of A and is updated to the title
             // "Delta a.md", while d.md has no such row and is inserted. One statement thus makes
             // both an update and an insert.
             connection.exec(
                 R"(insert into pages (file_id, project_id, doc_id, rel_path, title)
select id, project_id, case rel_path when 'a.md' then 'A' else 'D' end, rel_path, 'Delta ' || rel_path
from files where project_id = $1 and rel_path in ('a.md', 'd.md')
on conflict (project_id, doc_id) do update set title = excluded.title)",
                 {db::param(a)});
         }},
        {"an upsert of only bodies",
         sql("insert into pages (file_id, project_id, doc_id, rel_path, title) select file_id, project_id, "
             "doc_id, "
             "rel_path, title from pages on conflict (project_id, doc_id) do update set body_tsv = "
             "to_tsvector('simple', 'changed'), updated_at = now()")},
        {"names changed in place", sql("update pages set title = case doc_id when 'C' then null else title "
                                       "end, aliases = case doc_id when "
                                       "'B' then array['Bee', 'Be'] else aliases end, rel_path = case doc_id "
                                       "when 'X' then 'ex.md' else "
                                       "rel_path end")},
        {"rows copied in",
         [&](db::Connection& connection) {
             // Ordering by rel_path makes row 0 the file e.md and row 1 f.md, which the two lines
             // copied below rely on.
             db::Result files = connection.exec(
                 "with made as (insert into files (project_id, rel_path, content_hash) values ($1, 'e.md', "
                 "'h'), ($1, 'f.md', 'h') returning id, rel_path) select id from made order by rel_path",
                 {db::param(a)});
             // E gets the alias array {Eps}, F a null title and an empty alias array, so COPY
             // brings both filled and missing names.
             copy_pages(connection, files.text(0, 0) + "\t" + a + "\tE\te.md\tEpsilon\t{Eps}\n" +
                                        files.text(1, 0) + "\t" + a + "\tF\tf.md\t\\N\t{}\n");
         }},
        {"a page moved to the other project",
         sql("update pages set project_id = '" + b + "' where doc_id = 'E'")},
        {"a page deleted", sql("delete from pages where doc_id = 'F'")},
        {"files deleted and their pages with them",
         sql("delete from files where rel_path in ('b.md', 'd.md', 'f.md')")},
        {"rows written and deleted with key checks off",
         [&](db::Connection& connection) {
             // An insert, an update and a delete all run in the transaction that has key checks
             // off, so the figure has to follow all three kinds of write in that mode.
             watcher::check_keys(connection, false);
             connection.exec(insert_pages({{a, "g.md", "G", "Gee"}, {b, "z.md", "Z", ""}}));
             connection.exec("update pages set title = 'Zed' where doc_id = 'Z'");
             connection.exec("delete from pages where doc_id = 'C'");
         }},
        {"a project deleted", sql("delete from projects where id = '" + b + "'")},
    };
    for (const Step& step : steps) {
        {
            // This inner scope ends the lease before disagreements() asks the pool for a
            // connection, and db::transaction has finished by then, so the comparison reads
            // committed rows.
            db::Lease connection = pool.acquire();
            db::transaction(*connection, [&](db::Connection& tx) { step.write(tx); });
        }
        EXPECT_EQ(disagreements(), std::vector<std::string>{}) << step.name;
    }
    EXPECT_EQ(kept(PROJECT_B), "none") << "the figure goes with its project";
    // After all steps project A still holds the pages A and G: B, D and F went with their files or
    // by themselves, C was deleted and E moved away. Its figure must therefore exist and not be
    // zero.
    EXPECT_NE(kept(PROJECT_A), "none");
    EXPECT_NE(kept(PROJECT_A), "0:0");
}

// The figure is written by the writer's own transaction: one that ends without committing, as a
// killed program's or server's does, leaves it with the rows as they were.
TEST_F(PageNames, AWriteThatDoesNotCommitLeavesTheFigureAsItWas) {
    exec(insert_pages({{PROJECT_A, "a.md", "A", "Alpha"}}));
    const std::string before = kept(PROJECT_A);
    db::Lease connection = pool.acquire();
    EXPECT_THROW(db::transaction(*connection,
                                 [&](db::Connection& tx) {
                                     tx.exec(insert_pages({{PROJECT_A, "b.md", "B", "Beta"}}));
                                     tx.exec("update pages set title = 'Other' where doc_id = 'A'");
                                     // The division by zero comes after an insert and a rename
                                     // that both alter the figure, so the rollback has something
                                     // to undo.
                                     tx.exec("select 1 / 0");
                                 }),
                 Error);
    EXPECT_EQ(kept(PROJECT_A), before);
    EXPECT_EQ(disagreements(), std::vector<std::string>{});
}

// A save that changes only a body leaves the figure's row unlocked, so saves of other documents
// of the project never wait on it; a save that changes a name holds it until it commits.
TEST_F(PageNames, OnlyAWriteThatChangesANameLocksTheFiguresRow) {
    // These inserts also create the project's row in page_names. Without it the probe below would
    // select nothing, and so meet no lock in any case.
    exec(insert_pages({{PROJECT_A, "a.md", "A", "Alpha"}, {PROJECT_A, "b.md", "B", "Beta"}}));
    struct Case {
        const char* sql;
        bool locks;
    };
    // The cases run in turn and each commits. The second sets the title Alpha that page A still
    // has, so no name changes; the third really changes it to Beta.
    const Case cases[] = {
        {"update pages set body_tsv = to_tsvector('simple', 'new words'), updated_at = now() where doc_id = "
         "'A'",
         false},
        {"update pages set title = 'Alpha' where doc_id = 'A'", false},
        {"update pages set title = 'Beta' where doc_id = 'A'", true},
        {"update pages set aliases = array['Al'] where doc_id = 'A'", true},
    };
    for (const Case& c : cases) {
        db::Lease connection = pool.acquire();
        db::transaction(*connection, [&](db::Connection& tx) {
            tx.exec(c.sql);
            // The probe needs a second connection, because a transaction does not conflict with
            // its own row locks. With nowait a held lock raises an error at once; a plain wait
            // would not end, since the first transaction is waiting for this very callback.
            db::Lease other = pool.acquire();
            bool locked = false;
            try {
                other->exec("select from page_names where project_id = $1 for update nowait",
                            {db::param(std::string(PROJECT_A))});
            } catch (const Error&) {
                locked = true;
            }
            EXPECT_EQ(locked, c.locks) << c.sql;
        });
    }
    EXPECT_EQ(disagreements(), std::vector<std::string>{});
}

// Key checks may be left out while the index tables have no trigger that replica mode would leave
// out with them: the figure's triggers fire in it, any other trigger makes the write checked.
TEST_F(PageNames, KeyChecksMayBeLeftOutBesideTheFiguresTriggersOnly) {
    // The lease and the transaction both end before the answer is returned, so the statements that
    // change triggers between the calls do not wait for a lock on the tables.
    const auto may_leave_out = [&] {
        db::Lease connection = pool.acquire();
        return db::transaction(*connection, [&](db::Connection& tx) {
            return watcher::hold_keys_for_unchecked_rows(tx, PROJECT_A);
        });
    };
    // PostgreSQL by default lets superusers alone switch a session to replica mode. Making sure of
    // that first means the answers below depend on the triggers.
    ASSERT_EQ(db::Lease(pool.acquire())->exec("show is_superuser").text(0, 0), "on");
    EXPECT_TRUE(may_leave_out());
    exec(R"(create function count_pages() returns trigger language plpgsql as $$ begin return null; end $$)");
    exec(
        R"(create trigger count_pages after insert on pages for each statement execute function count_pages())");
    EXPECT_FALSE(may_leave_out()) << "an ordinary trigger is skipped in replica mode";
    // "enable always" makes a trigger fire in replica mode too, so nothing would be left out with
    // the key checks and the answer is yes again.
    exec(R"(alter table pages enable always trigger count_pages)");
    EXPECT_TRUE(may_leave_out());
    // A disabled trigger does not fire in any mode. Here it is one of the figure's own, so its
    // absence also has to turn the answer to no.
    exec(R"(alter table pages disable trigger page_names_inserted)");
    EXPECT_FALSE(may_leave_out());
}

}  // namespace
}  // namespace pelko
