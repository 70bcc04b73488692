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
        "select count(pg_terminate_backend(pid)) from pg_locks where locktype = 'advisory' and not granted");
    connection->exec_script("drop trigger if exists test_held_statement on " + table_ + ";");
    holder_->exec(std::string("select pg_advisory_unlock(") + KEY + ")");
}

}  // namespace pelko::test
