#include "support/held_statement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/db.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace {

constexpr std::chrono::milliseconds DEADLINE{60'000};

// Runs `sql` on a connection of its own, as a killed client's session would: whatever comes of it
// is the test's to look at afterwards. The session is never replaced, as a killed client cannot
// send its statement again; a pool's connection would send it once more on a fresh session when
// the end terminates this one, and on a busy machine that statement came after the trigger was
// gone and went through.
std::thread client(const db::Pool& pool, std::string sql, bool& failed) {
    return std::thread([&pool, sql = std::move(sql), &failed] {
        try {
            db::Lease session = pool.acquire();
            session->keep_to_session();
            session->exec(sql);
        } catch (const std::exception&) {
            failed = true;
        }
    });
}

// Two sessions of a killed client change one row: the first waits at the trigger, the second for
// the first's row. Ending the first lets the second into the trigger while it holds the table, so
// the end must end it too before the trigger can go.
TEST(HeldStatement, EndsTheSessionThatQueuedBehindAHeldRowAndWentOnIntoTheTrigger) {
    const db::Pool pool = db::connect(test::fresh_database_url("held_statement"));
    pool.acquire()->exec_script(
        "create table items (id int primary key, value int not null);"
        "insert into items values (1, 0);");
    test::HeldStatement held(pool, "items", "before update");
    bool first_failed = false;
    bool second_failed = false;
    std::thread first = client(pool, "update items set value = 1 where id = 1", first_failed);
    ASSERT_TRUE(test::eventually([&] { return held.waiting(); }, DEADLINE));
    std::thread second = client(pool, "update items set value = 2 where id = 1", second_failed);
    ASSERT_TRUE(test::eventually(
        [&] {
            return pool.acquire()
                       ->exec(
                           "select count(*) from pg_locks where locktype = 'transactionid' and not granted")
                       .int64(0, 0) == 1;
        },
        DEADLINE));

    held.end();
    first.join();
    second.join();

    EXPECT_TRUE(first_failed);
    EXPECT_TRUE(second_failed);
    db::Lease connection = pool.acquire();
    EXPECT_EQ(connection->exec("select value from items where id = 1").int64(0, 0), 0);
    EXPECT_EQ(
        connection->exec("select count(*) from pg_trigger where tgname = 'test_held_statement'").int64(0, 0),
        0);
    // The table is free again: the next write goes through.
    connection->exec("update items set value = 3 where id = 1");
    EXPECT_EQ(connection->exec("select value from items where id = 1").int64(0, 0), 3);
}

}  // namespace
}  // namespace pelko
