#include "support/held_statement.hpp"

namespace pelko::test {

namespace {

// One key for every hold: a test holds one statement at a time.
constexpr const char* KEY = "810127";

}  // namespace

HeldStatement::HeldStatement(const db::Pool& pool, std::string table, const std::string& timing)
    : pool_(pool), table_(std::move(table)), holder_(pool.acquire()) {
    holder_->exec(std::string("select pg_advisory_lock(") + KEY + ")");
    pool_.acquire()->exec_script(
        std::string("create or replace function test_held_statement() returns trigger language plpgsql as $$ "
                    "begin perform pg_advisory_lock(") +
        KEY + "); perform pg_advisory_unlock(" + KEY +
        "); if tg_op = 'DELETE' then return old; end if; return new; end $$;\n"
        "create trigger test_held_statement " +
        timing + " on " + table_ + " for each row execute function test_held_statement();");
}

HeldStatement::~HeldStatement() {
    try {
        end();
    } catch (const std::exception&) {
        // The database went with the test's world.
    }
}

bool HeldStatement::waiting() const {
    return pool_.acquire()
               ->exec("select count(*) from pg_locks where locktype = 'advisory' and not granted")
               .int64(0, 0) > 0;
}

void HeldStatement::end() {
    if (ended_) return;
    ended_ = true;
    db::Lease connection = pool_.acquire();
    connection->exec(
        "select count(pg_terminate_backend(pid, 60000)) from pg_locks where locktype = 'advisory' and not "
        "granted");
    // A session of the killed client that queued behind a row a held session had changed goes on
    // into the trigger once that one is gone, and holds the table meanwhile: a drop waiting for
    // it, while it waits for the lock this object lets go only after the drop, would wait for
    // ever. Whatever session still holds the table when the drop is tried is such a one.
    while (true) {
        try {
            db::transaction(*connection, [&](db::Connection& held) {
                held.exec("lock table " + table_ + " in access exclusive mode nowait");
                held.exec("drop trigger if exists test_held_statement on " + table_);
            });
            break;
        } catch (const db::StatementError& e) {
            // Anything but "lock not available" is the test's world failing.
            if (e.sqlstate() != "55P03") throw;
        }
        connection->exec(
            "select count(pg_terminate_backend(pid, 60000)) from pg_locks where relation = $1::regclass and "
            "granted and pid <> pg_backend_pid()",
            {db::param(table_)});
    }
    holder_->exec(std::string("select pg_advisory_unlock(") + KEY + ")");
}

}  // namespace pelko::test
