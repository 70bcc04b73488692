#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko::db {
namespace {

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        pool = connect(test::fresh_database_url("db_pipeline"));
        lease.emplace(pool.acquire());
        (*lease)->exec_script("create table items (id int primary key, name text)");
    }

    Connection& conn() { return **lease; }

    std::vector<std::string> names() {
        Result result = conn().exec("select coalesce(string_agg(name, ',' order by id), '') from items");
        return {result.text(0, 0)};
    }

    Pool pool;
    std::optional<Lease> lease;
};

TEST_F(Pipeline, StatementsRunInTheirOrderAndGiveTheirResultsInThatOrder) {
    static constexpr const char* INSERT = "insert into items (id, name) values ($1, $2)";
    std::vector<Result> results = conn().exec_pipeline({
        {INSERT, {param(1), param("a")}},
        {"select count(*) from items where id <= $1", {param(1)}},
        {INSERT, {param(2), param("b")}},
        {"select count(*) from items where id <= $1", {param(2)}},
        {"update items set name = name || '!' where id >= $1", {param(1)}},
    });
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[1].int64(0, 0), 1);
    EXPECT_EQ(results[3].int64(0, 0), 2);
    EXPECT_EQ(results[4].affected(), 2);
    EXPECT_EQ(names(), std::vector<std::string>{"a!,b!"});
}

TEST_F(Pipeline, FirstFailureIsThrownAndTheConnectionServesTheNextCaller) {
    static constexpr const char* INSERT = "insert into items (id, name) values ($1, $2)";
    try {
        conn().exec_pipeline({
            {INSERT, {param(1), param("a")}},
            {INSERT, {param(1), param("again")}},
            {"select nosuchcolumn from items where id = $1", {param(1)}},
            {INSERT, {param(3), param("skipped")}},
        });
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "duplicate key value violates unique constraint \"items_pkey\"");
    }
    // Outside a transaction the pipeline is one implicit transaction: nothing of it stands.
    EXPECT_EQ(names(), std::vector<std::string>{""});
    EXPECT_FALSE(conn().broken());
    conn().exec(INSERT, {param(1), param("a")});

    // Inside a transaction the failure takes everything of the transaction with it.
    EXPECT_THROW(
        transaction(conn(),
                    [](Connection& c) {
                        c.exec(INSERT, {param(2), param("b")});
                        c.exec_pipeline({{INSERT, {param(4), param("d")}}, {INSERT, {param(1), param("x")}}});
                    }),
        Error);
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

TEST_F(Pipeline, ResultsAreHandedOnInOrderUntilAStatementOrACallbackFails) {
    const std::vector<Statement> statements = {
        {"select $1::int", {param(1)}},
        {"select $1::int / (2 - $1::int)", {param(2)}},
        {"select $1::int", {param(3)}},
    };
    std::vector<std::string> seen;
    const auto record_sent = [&] { seen.push_back("sent"); };
    const auto record_each = [&](std::size_t index, const Result& result) {
        seen.push_back(std::to_string(index) + ":" + result.text(0, 0));
    };

    // The statement dividing by zero stops the handing on; its error is what is thrown.
    try {
        conn().exec_pipeline_each(statements, record_sent, record_each);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "division by zero");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", "0:1"}));

    // A callback's failure is thrown once every answer is read; a failed statement after it
    // still comes first.
    const auto throw_first = [&](std::size_t index, const Result& result) {
        record_each(index, result);
        throw std::runtime_error("refused");
    };
    seen.clear();
    EXPECT_THROW(conn().exec_pipeline_each(statements, record_sent, throw_first), Error);
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", "0:1"}));
    seen.clear();
    try {
        conn().exec_pipeline_each({statements[0], statements[2]}, record_sent, throw_first);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", "0:1"}));

    // Nothing failing, every result is handed on, and the connection stays in step throughout.
    seen.clear();
    conn().exec_pipeline_each({statements[0], statements[2]}, record_sent, record_each);
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", "0:1", "1:3"}));
    EXPECT_FALSE(conn().broken());
    EXPECT_EQ(conn().exec("select $1::int + 1", {param(41)}).text(0, 0), "42");
}

TEST_F(Pipeline, StatementThatCannotBePreparedFailsAsItWouldUnprepared) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            conn().exec("select nosuchcolumn from items where id = $1", {param(1)});
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "column \"nosuchcolumn\" does not exist");
        }
    }
    conn().exec("insert into items (id, name) values ($1, $2)", {param(1), param("a")});
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

TEST_F(Pipeline, ReusedStatementFollowsAChangeOfItsTable) {
    static constexpr const char* SELECT = "select * from items where id = $1";
    conn().exec("insert into items (id, name) values ($1, $2)", {param(1), param("a")});
    EXPECT_EQ(conn().exec(SELECT, {param(1)}).columns(), 2);
    EXPECT_EQ(conn().exec(SELECT, {param(1)}).columns(), 2);
    conn().exec_script("alter table items add column extra text default 'x'");
    Result after = conn().exec(SELECT, {param(1)});
    ASSERT_EQ(after.columns(), 3);
    EXPECT_EQ(after.text(0, 2), "x");
    conn().exec_script("deallocate all");
    EXPECT_EQ(conn().exec(SELECT, {param(1)}).text(0, 1), "a");
}

}  // namespace
}  // namespace pelko::db
