/*
 * Checks that a status report changes exactly one server row, found by workspace and slug, and
 * that error text of any content can be stored. Two workspaces hold a server with the same slug,
 * so an update that ignored the workspace would show.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/db.hpp"
#include "mcp/mcp.hpp"
#include "support/pg.hpp"

namespace pelko::mcp {
namespace {

TEST(ServerStatus, TheEnginesReportLandsOnTheServerOfThatWorkspaceAndSlugOnly) {
    db::Pool pool = db::connect(test::fresh_database_url("mcp_status"));
    auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };
    // Status, error and whether the row was touched just now.
    auto server = [&](const std::string& workspace) {
        // Nulls are replaced before joining, since one null would make the whole string null.
        return scalar(
            R"(select coalesce(last_status, '-') || ' ' || coalesce(last_error, '-') || ' ' || (updated_at > now() - interval '1 hour')::text from mcp_servers where workspace_id = $1)",
            {db::param(workspace)});
    };
    const std::string first =
        scalar(R"(insert into workspaces (name, root_path) values ('A', '/w/a') returning id)");
    const std::string second =
        scalar(R"(insert into workspaces (name, root_path) values ('B', '/w/b') returning id)");
    // The rows are dated a day back, so a time within the last hour proves an update.
    for (const std::string& workspace : {first, second}) {
        pool.acquire()->exec(
            R"(insert into mcp_servers (workspace_id, name, slug, command, updated_at) values ($1, 'Files', 'files', 'files-server', now() - interval '1 day'))",
            {db::param(workspace)});
    }

    set_status(pool, first, "files", "failed", std::string("spawn ENOENT"));
    // A slug without a server is ignored without an error.
    set_status(pool, first, "absent", "ready", std::nullopt);
    EXPECT_EQ(server(first), "failed spawn ENOENT true");
    EXPECT_EQ(server(second), "- - false");

    // Reporting no error clears the earlier one.
    set_status(pool, first, "files", "ready", std::nullopt);
    EXPECT_EQ(server(first), "ready - true");

    // The engine passes on the server's own words: any bytes, any length.
    set_status(pool, first, "files", "failed", std::string("a\0b\xC3(", 5) + std::string(100'000, 'x'));
    // The NUL and the lone 0xC3 each become U+FFFD, while "(" survives; Postgres text accepts
    // neither of the two. left counts characters, so five cover the whole prefix. Of more than
    // 100,000 bytes fewer than 20,000 may remain.
    EXPECT_EQ(scalar("select left(last_error, 5) || ' ' || (octet_length(last_error) < 20000)::text from "
                     "mcp_servers where workspace_id = $1",
                     {db::param(first)}),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "( true");
}

}  // namespace
}  // namespace pelko::mcp
