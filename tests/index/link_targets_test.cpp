#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "index/key_checks.hpp"
#include "support/pg.hpp"

// The links that point at a page once its row is gone, whichever statement removes it: they
// name no page any more, and wait for the next page of their name like a link never resolved.
namespace pelko {
namespace {

constexpr const char* PROJECT_A = "b0000000-0000-0000-0000-00000000000a";
constexpr const char* PROJECT_B = "b0000000-0000-0000-0000-00000000000b";

class LinkTargets : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("link_targets"));
        exec(
            R"(insert into workspaces (id, name, root_path) values ('a0000000-0000-0000-0000-000000000001', 'W', '/w'))");
        for (const char* id : {PROJECT_A, PROJECT_B})
            exec(
                fmt::format("insert into projects (id, workspace_id, name, slug) values ('{0}', "
                            "'a0000000-0000-0000-0000-000000000001', '{0}', '{0}')",
                            id));
    }

    void exec(const std::string& sql) { db::Lease(pool.acquire())->exec(sql); }

    // A files row and its page.
    void add_page(const char* project, const std::string& rel_path, const std::string& doc_id) {
        exec(
            fmt::format("with made as (insert into files (project_id, rel_path, content_hash) values ('{0}', "
                        "'{1}', 'h') returning id) insert into pages (file_id, project_id, doc_id, rel_path) "
                        "select id, '{0}', '{2}', '{1}' from made",
                        project, rel_path, doc_id));
    }

    void add_link(const char* project, const std::string& src, const std::string& raw_target,
                  std::optional<std::string> dst) {
        db::Lease(pool.acquire())
            ->exec(
                "insert into links (project_id, src_doc_id, raw_target, dst_doc_id) values ($1, $2, $3, $4)",
                {db::param(std::string(project)), db::param(src), db::param(raw_target), std::move(dst)});
    }

    // Every link as "project source -> target: page", "-" for a link that names no page.
    std::vector<std::string> links() {
        db::Result rows =
            db::Lease(pool.acquire())
                ->exec(R"(select right(project_id::text, 1) || ' ' || src_doc_id || ' -> ' || raw_target
                                               || ': ' || coalesce(dst_doc_id, '-')
                                        from links order by project_id, src_doc_id, raw_target)");
        std::vector<std::string> out;
        for (int row = 0; row < rows.rows(); ++row) out.push_back(rows.text(row, 0));
        return out;
    }

    db::Pool pool;
};

TEST_F(LinkTargets, EveryRemovalOfAPageClearsTheLinksToItAndNoOthers) {
    struct Way {
        const char* name;
        std::function<void(db::Connection&)> remove;
    };
    const std::vector<Way> ways = {
        {"its pages row deleted",
         [](db::Connection& tx) {
             tx.exec(
                 fmt::format("delete from pages where project_id = '{}' and doc_id = 'RISKS'", PROJECT_A));
         }},
        {"its files row deleted",
         [](db::Connection& tx) {
             tx.exec(fmt::format("delete from files where project_id = '{}' and rel_path = 'risks.md'",
                                 PROJECT_A));
         }},
        {"with key checks left out",
         [](db::Connection& tx) {
             watcher::check_keys(tx, false);
             tx.exec(
                 fmt::format("delete from pages where project_id = '{}' and doc_id = 'RISKS'", PROJECT_A));
         }},
    };
    for (const Way& way : ways) {
        exec("delete from links");
        exec("delete from files");
        add_page(PROJECT_A, "risks.md", "RISKS");
        add_page(PROJECT_A, "plan.md", "PLAN");
        // Another project may hold a document of the same id, and keeps the links to it.
        add_page(PROJECT_B, "risks.md", "RISKS");
        add_link(PROJECT_A, "NOTES", "Risks", "RISKS");
        add_link(PROJECT_A, "NOTES", "Plan", "PLAN");
        add_link(PROJECT_A, "NOTES", "Later", std::nullopt);
        add_link(PROJECT_B, "NOTES", "Risks", "RISKS");

        db::Lease connection = pool.acquire();
        db::transaction(*connection, [&](db::Connection& tx) { way.remove(tx); });
        EXPECT_EQ(links(), (std::vector<std::string>{"a NOTES -> Later: -", "a NOTES -> Plan: PLAN",
                                                     "a NOTES -> Risks: -", "b NOTES -> Risks: RISKS"}))
            << way.name;
    }

    // A project that goes takes its pages and links with it, the cleared links included.
    exec(fmt::format("delete from projects where id = '{}'", PROJECT_A));
    EXPECT_EQ(links(), std::vector<std::string>{"b NOTES -> Risks: RISKS"});
}

}  // namespace
}  // namespace pelko
