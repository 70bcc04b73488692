/*
 * Checks that command_target reduces a shell command to its program without assignment values, and
 * that record stores a decision as a row and keeps a database failure from its caller.
 */
#include "tools/audit.hpp"

#include <gtest/gtest.h>

#include "support/pg.hpp"

namespace pelko::audit {
namespace {

TEST(CommandTarget, IsTheProgramWithoutInlineAssignments) {
    // Leading NAME=value words are skipped, and U+00A0 and U+2003 separate words as spaces do. An
    // assignment alone gives its name with the value cut off. "=x" and "1A=b" have no valid name,
    // so they count as the program.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   \t ", ""},
        {"ls -la /tmp", "ls"},
        {"  /usr/bin/git status", "/usr/bin/git"},
        {"\u00a0curl\u2003https://x", "curl"},
        {"API_KEY=s3cret TOKEN=t curl https://x", "curl"},
        {"API_KEY=s3cret", "API_KEY="},
        {"=x ls", "=x"},
        {"1A=b ls", "1A=b"},
    };
    for (const auto& [command, target] : cases) EXPECT_EQ(command_target(command), target) << command;
}

TEST(AuditRecord, WritesTheRowAndNeverFails) {
    db::Pool pool = db::connect(test::fresh_database_url("audit"));
    record(pool, "01JTHREAD0000000000000000A", "sandboxEscalation", "curl", "deny", "org");
    db::Result rows = pool.acquire()->exec(
        "select thread_id, request_type, target, decision, decided_by, occurred_at is not null from "
        "agent_audit_outbox");
    ASSERT_EQ(rows.rows(), 1);
    EXPECT_EQ(rows.text(0, 2), "curl");
    EXPECT_EQ(rows.text(0, 4), "org");
    EXPECT_EQ(rows.text(0, 5), "t");
    // Without its table the next insert must fail, and record may not throw.
    pool.acquire()->exec("drop table agent_audit_outbox");
    EXPECT_NO_THROW(record(pool, "t", "secret", "/p/.ssh/id_rsa", "deny", "policy"));
}

}  // namespace
}  // namespace pelko::audit
