#include "core/db.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/stopped_server.hpp"

namespace pelko::db {
namespace {

using namespace std::chrono_literals;

// Short time-outs so the limits show in about two seconds rather than the real 5 s: long
// enough that opening a connection on a loaded machine (the other test binaries run beside
// this one) never outlasts it.
PoolOptions small_options(int max, int min = 0) {
    PoolOptions options = main_options();
    options.max_connections = max;
    options.min_connections = min;
    options.acquire_timeout = 2s;
    return options;
}

int64_t backend_pid(const Lease& lease) { return lease->exec("SELECT pg_backend_pid()").int64(0, 0); }

// Waits until `condition` holds, for the background work of a pool (its maintenance
// thread, a backend shutting down); fails the test after a generous limit.
template <class F>
bool eventually(F&& condition) {
    return test::eventually(condition, 20s);
}

std::string without_database(const std::string& url) { return url.substr(0, url.rfind('/') + 1); }

class DbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { url_ = new std::string(test::empty_database_url("db_pool")); }
    static void TearDownTestSuite() {
        delete url_;
        url_ = nullptr;
    }

    static const std::string& url() { return *url_; }

    // A separate pool that watches the database from outside the pool under test.
    static Pool observer() { return Pool::open(url(), small_options(1)); }

    static int64_t backends_of(const Pool& watcher) {
        return watcher.acquire()
            ->exec(R"sql(
SELECT count(*) FROM pg_stat_activity
WHERE datname = current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'
)sql")
            .int64(0, 0);
    }

private:
    static inline std::string* url_ = nullptr;
};

TEST_F(DbTest, ParametersAndValuesRoundTripAsText) {
    auto pool = Pool::open(url(), small_options(1));
    auto conn = pool.acquire();
    std::string all_bytes;
    for (int byte = 0; byte < 256; ++byte) all_bytes.push_back(static_cast<char>(byte));

    auto row =
        conn->exec("SELECT $1::text, $2::text, $3::bigint, $4::bigint, $5::boolean, $6::bytea, $7::int",
                   {param("it's \"quoted\" ünïcode; DROP TABLE x"), Param{}, param(INT64_MIN),
                    param(INT64_MAX), param(true), bytea_param(all_bytes), param(-7)});
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(row.columns(), 7);
    EXPECT_EQ(row.text(0, 0), "it's \"quoted\" ünïcode; DROP TABLE x");
    EXPECT_EQ(row.get(0, 1), std::nullopt);
    EXPECT_EQ(row.int64(0, 2), INT64_MIN);
    EXPECT_EQ(row.int64(0, 3), INT64_MAX);
    EXPECT_TRUE(row.boolean(0, 4));
    EXPECT_EQ(row.bytes(0, 5), all_bytes);
    EXPECT_EQ(row.int64(0, 6), -7);
    EXPECT_THROW(row.text(0, 1), Error);
    EXPECT_THROW(row.int64(0, 0), Error);
    EXPECT_THROW(row.get(1, 0), Error);

    conn->exec_script(R"sql(
CREATE TEMPORARY TABLE items (id BIGINT PRIMARY KEY, label TEXT);
INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c');
)sql");
    EXPECT_EQ(conn->exec("UPDATE items SET label = $1 WHERE id >= $2", {param("z"), param(2)}).affected(), 2);
    EXPECT_EQ(conn->exec("SELECT 1").affected(), 1);
    EXPECT_EQ(conn->exec("CREATE TEMPORARY TABLE other (id INT)").affected(), 0);
}

TEST_F(DbTest, TextArrayElementsReachTheServerAsGiven) {
    auto pool = Pool::open(url(), small_options(1));
    auto conn = pool.acquire();
    // The array literal's own syntax (quotes, backslashes, braces, commas, the word NULL) must
    // reach the server as the element's text, at its start, its end and twice in a row.
    const std::vector<std::optional<std::string>> elements = {
        "plain",   "",      "\"",       "\\",   "a\"b\\c",    "\\\\\"\"", "end\\",
        "\"start", "{a,b}", " spaced ", "NULL", std::nullopt, "ünï ,}{",  "\\N"};
    const Result rows =
        conn->exec("SELECT element FROM unnest($1::text[]) WITH ORDINALITY AS a (element, at) ORDER BY at",
                   {text_array_param(elements)});
    ASSERT_EQ(rows.rows(), static_cast<int>(elements.size()));
    for (int row = 0; row < rows.rows(); ++row)
        EXPECT_EQ(rows.get(row, 0), elements[static_cast<std::size_t>(row)]) << row;
}

TEST_F(DbTest, TextSortsByBytesWhileCaseMappingStaysUnicodeAware) {
    auto pool = Pool::open(url(), small_options(1));
    auto conn = pool.acquire();
    auto rows = conn->exec(R"sql(
SELECT string_agg(p, ' ' ORDER BY p) FROM unnest(ARRAY['my_notes', 'myXnotes', 'b', 'B', 'a-b', 'ä']) AS t(p)
)sql");
    EXPECT_EQ(rows.text(0, 0), "B a-b b myXnotes my_notes ä");
    EXPECT_EQ(conn->exec("SELECT lower('ÄÖ Plan')").text(0, 0), "äö plan");
}

// A pool's own connection settings fill in only what its URL leaves out.
TEST_F(DbTest, ThePoolsDefaultsApplyWhereTheUrlSaysNothing) {
    auto options = small_options(1);
    options.defaults = {{"application_name", "from-the-pool"}, {"sslmode", "disable"}};
    struct Case {
        std::string url;
        std::string application_name;
    } cases[] = {
        {url(), "from-the-pool"},
        {url() + "?application_name=from-the-url", "from-the-url"},
    };
    for (const auto& c : cases) {
        auto pool = Pool::open(c.url, options);
        auto conn = pool.acquire();
        EXPECT_EQ(conn->exec("SELECT current_setting('application_name')").text(0, 0), c.application_name)
            << c.url;
        EXPECT_EQ(test::connection_setting(conn->raw(), "sslmode"), "disable");
    }
}

TEST_F(DbTest, ServerErrorsCarryTheServerMessage) {
    auto pool = Pool::open(url(), small_options(1));
    auto conn = pool.acquire();
    try {
        conn->exec("SELECT * FROM no_such_table WHERE id = $1", {param(1)});
        FAIL() << "the query succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "relation \"no_such_table\" does not exist");
    }
    try {
        conn->exec_script("CREATE TEMPORARY TABLE t (id INT); SELECT 1 / 0;");
        FAIL() << "the script succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "division by zero");
    }
    // A value with a NUL would be cut short by the text protocol; it is refused instead.
    EXPECT_THROW(conn->exec("SELECT $1::text", {param(std::string_view("a\0b", 3))}), Error);
    EXPECT_EQ(conn->exec("SELECT 2").int64(0, 0), 2);
}

TEST_F(DbTest, MalformedUrlIsAnErrorThatNeverShowsThePassword) {
    const std::string secret = "S3cretPassw0rd";
    struct Case {
        std::string url;
        std::string names;
    } cases[] = {
        {"postgres://user:" + secret + "@[::1/db", "IPv6"},
        {"postgres://user:" + secret + "@localhost:notaport/db", "invalid port \"notaport\""},
        {"postgres://user:" + secret + "@localhost:70000/db", "invalid port \"70000\""},
        {"postgres://user:" + secret + "%zz@localhost/db", "percent-encoded"},
        {"postgres://localhost/db?password=" + secret + "%zz", "percent-encoded"},
        {"postgres://localhost/db?password=" + secret + "&colour=blue",
         "invalid URI query parameter: \"colour\""},
        {"mysql://user:" + secret + "@localhost/db", "postgres://"},
        {"host=localhost password=" + secret, "postgres://"},
    };
    for (const auto& c : cases) {
        try {
            Pool::open(c.url, small_options(1));
            ADD_FAILURE() << "opened " << c.names;
        } catch (const Error& e) {
            EXPECT_NE(e.full().find(c.names), std::string::npos) << e.full();
            EXPECT_EQ(e.full().find(secret), std::string::npos) << e.full();
            EXPECT_EQ(e.full().find("S3cret"), std::string::npos) << e.full();
        }
    }
}

TEST_F(DbTest, FailedConnectionNamesTheProblemWithoutThePassword) {
    const std::string secret = "S3cretPassw0rd";
    try {
        Pool::open("postgres://pelko:" + secret + "@127.0.0.1:1/anything", small_options(1));
        FAIL() << "connected to port 1";
    } catch (const Error& e) {
        EXPECT_NE(e.full().find("127.0.0.1"), std::string::npos) << e.full();
        EXPECT_EQ(e.full().find(secret), std::string::npos) << e.full();
    }

    auto password = [&]() -> std::string {
        char* problem = nullptr;
        PQconninfoOption* options = PQconninfoParse(url().c_str(), &problem);
        std::string value;
        for (auto* option = options; option != nullptr && option->keyword != nullptr; ++option) {
            if (option->val != nullptr && std::string(option->keyword) == "password") value = option->val;
        }
        PQconninfoFree(options);
        return value;
    }();
    try {
        Pool::open(without_database(url()) + "no_such_database", small_options(1));
        FAIL() << "connected to a missing database";
    } catch (const Error& e) {
        EXPECT_NE(e.full().find("database \"no_such_database\" does not exist"), std::string::npos)
            << e.full();
        if (!password.empty()) {
            EXPECT_EQ(e.full().find(password), std::string::npos) << e.full();
        }
    }
}

TEST_F(DbTest, AcquireTimesOutSayingTheDatabaseIsNotAnsweringAndThePoolStaysUsable) {
    auto pool = Pool::open(url(), small_options(2));
    std::optional<Lease> first = pool.acquire();
    Lease second = pool.acquire();
    try {
        pool.acquire();
        FAIL() << "a third connection was lent by a pool of two";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(),
                  (std::vector<std::string>{"the database is not answering (no connection free within 2 s)",
                                            "pool timed out while waiting for an open connection"}));
        EXPECT_EQ(e.origin(), Error::Origin::Database);
    }
    EXPECT_EQ(pool.size(), 2);
    EXPECT_EQ(pool.waiting(), 0);

    first.reset();
    Lease again = pool.acquire();
    EXPECT_EQ(again->exec("SELECT 1").int64(0, 0), 1);
}

TEST_F(DbTest, TwentyMainLeasesExhaustTheMainPoolButNotTheBackgroundPool) {
    auto main = connect(url());
    auto background = connect_background(url());
    EXPECT_EQ(main.options().max_connections, 20);
    EXPECT_EQ(background.options().max_connections, 8);
    EXPECT_EQ(background.options().min_connections, 0);

    std::vector<Lease> held;
    for (int i = 0; i < 20; ++i) held.push_back(main.acquire());
    EXPECT_EQ(main.size(), 20);

    std::atomic<bool> background_served = false;
    std::thread loop([&] {
        auto lease = background.acquire();
        background_served = lease->exec("SELECT 42").int64(0, 0) == 42;
    });
    try {
        main.acquire();
        ADD_FAILURE() << "the main pool lent a 21st connection";
    } catch (const Error& e) {
        EXPECT_EQ(
            e.full(),
            "the database is not answering (no connection free within 5 s): pool timed out while waiting "
            "for an open connection");
    }
    loop.join();
    EXPECT_TRUE(background_served);
    EXPECT_EQ(main.size(), 20);
}

// The postmaster of the test cluster, the first line of its lock file.
pid_t cluster_postmaster() {
    std::ifstream lock_file(test::cluster().settings().data_dir / "postmaster.pid");
    pid_t pid = 0;
    lock_file >> pid;
    return pid;
}

TEST_F(DbTest, AStoppedServerIsNamedAsNotAnsweringAndServesAgainOnceItContinues) {
    auto pool = Pool::open(url(), small_options(3));
    std::optional<Lease> held = pool.acquire();
    ASSERT_EQ((*held)->exec("SELECT 1").int64(0, 0), 1);

    test::StoppedServer stopped(cluster_postmaster());
    // A statement sent now waits for the server, however long it is stopped.
    std::atomic<int64_t> answered = 0;
    std::thread waiting([&] { answered = (*held)->exec("SELECT 7").int64(0, 0); });
    try {
        pool.acquire();
        ADD_FAILURE() << "a stopped server opened a connection";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(),
                  (std::vector<std::string>{"the database is not answering (no connection opened within 2 s)",
                                            POOL_TIMED_OUT}));
        EXPECT_EQ(e.origin(), Error::Origin::Database);
    }
    EXPECT_EQ(pool.waiting(), 0);
    EXPECT_EQ(answered, 0);

    stopped.resume();
    waiting.join();
    EXPECT_EQ(answered, 7);
    // The first acquires after the server continues are served, the one that opens a new
    // connection too.
    held.reset();
    Lease first = pool.acquire();
    Lease second = pool.acquire();
    EXPECT_EQ(first->exec("SELECT 1").int64(0, 0), 1);
    EXPECT_EQ(second->exec("SELECT 2").int64(0, 0), 2);
}

TEST_F(DbTest, WaitersAreServedInArrivalOrder) {
    auto options = small_options(1);
    options.acquire_timeout = 20s;
    auto pool = Pool::open(url(), options);
    std::optional<Lease> holder = pool.acquire();

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            auto lease = pool.acquire();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        // The next waiter starts only once this one is queued, so arrival order is known.
        ASSERT_TRUE(eventually([&] { return pool.waiting() == i + 1; }));
    }
    holder.reset();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(DbTest, BrokenIdleConnectionIsReplacedBeforeItIsLent) {
    auto pool = Pool::open(url(), small_options(1, 1));
    auto watcher = observer();
    int64_t old_pid = backend_pid(pool.acquire());
    ASSERT_TRUE(watcher.acquire()
                    ->exec("SELECT pg_terminate_backend($1::int, 5000)", {param(old_pid)})
                    .boolean(0, 0));

    auto lease = pool.acquire();
    EXPECT_NE(backend_pid(lease), old_pid);
    EXPECT_EQ(lease->exec("SELECT 'still here'").text(0, 0), "still here");
    EXPECT_EQ(pool.size(), 1);
}

// A lent connection whose session the server ended between two statements: outside a transaction
// the next statement goes to a fresh session; inside one, or under a session of its own borrower's
// (a session lock), it fails and the connection is dropped when given back.
TEST_F(DbTest, ConnectionThatBreaksWhileLentIsReplacedOnlyOutsideATransaction) {
    enum class Held { Nothing, Transaction, Session };
    struct Case {
        const char* what;
        Held held;
    } cases[] = {{"between statements", Held::Nothing},
                 {"inside a transaction", Held::Transaction},
                 {"kept to its session", Held::Session}};
    auto watcher = observer();
    for (const Case& held : cases) {
        SCOPED_TRACE(held.what);
        int lost = 0;
        on_sessions_lost([&lost] { ++lost; });
        auto pool = Pool::open(url(), small_options(1));
        {
            auto lease = pool.acquire();
            const int64_t first = backend_pid(lease);
            if (held.held == Held::Transaction) lease->exec("BEGIN");
            if (held.held == Held::Session) lease->keep_to_session();
            // Waits until the backend is gone, so its end is on the socket before the next statement.
            watcher.acquire()->exec("SELECT pg_terminate_backend($1::int, 5000)", {param(first)});
            if (held.held == Held::Nothing) {
                EXPECT_NE(backend_pid(lease), first);
                EXPECT_FALSE(lease->broken());
                EXPECT_EQ(lost, 1);
            } else {
                EXPECT_THROW(lease->exec("SELECT 1"), Error);
                // The rest of the transaction fails too rather than run on a session of its own.
                EXPECT_THROW(lease->exec("SELECT 2"), Error);
                EXPECT_TRUE(lease->broken());
                EXPECT_EQ(lost, 0);
            }
        }
        EXPECT_EQ(pool.size(), held.held == Held::Nothing ? 1 : 0);
        EXPECT_EQ(pool.acquire()->exec("SELECT 1").int64(0, 0), 1);
        on_sessions_lost(nullptr);
    }
}

// libpq keeps the send buffer of a connection at the size of the largest statement it ever sent,
// so one that carried a statement of megabytes is closed when given back; the others are kept.
TEST_F(DbTest, ConnectionThatSentALargeStatementIsClosedWhenGivenBack) {
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    const Case cases[] = {{1024, true}, {Connection::LARGEST_KEPT_STATEMENT + 1, false}};
    for (const Case& sent : cases) {
        SCOPED_TRACE(sent.bytes);
        auto pool = Pool::open(url(), small_options(1));
        int64_t first = 0;
        {
            auto lease = pool.acquire();
            first = backend_pid(lease);
            EXPECT_EQ(lease->exec("SELECT length($1)", {param(std::string(sent.bytes, 'x'))}).int64(0, 0),
                      static_cast<int64_t>(sent.bytes));
        }
        EXPECT_EQ(pool.size(), sent.kept ? 1 : 0);
        EXPECT_EQ(backend_pid(pool.acquire()) == first, sent.kept);
    }
}

TEST_F(DbTest, TransactionLeftOpenIsRolledBackWhenTheLeaseReturns) {
    auto pool = Pool::open(url(), small_options(1));
    pool.acquire()->exec("CREATE TABLE IF NOT EXISTS left_open (id INT)");
    {
        auto lease = pool.acquire();
        lease->exec("BEGIN");
        lease->exec("INSERT INTO left_open VALUES (1)");
    }
    {
        auto lease = pool.acquire();
        EXPECT_EQ(PQtransactionStatus(lease->raw()), PQTRANS_IDLE);
        EXPECT_EQ(lease->exec("SELECT count(*) FROM left_open").int64(0, 0), 0);
    }
    // A failed statement leaves the transaction aborted; the next borrower must not see that.
    {
        auto lease = pool.acquire();
        lease->exec("BEGIN");
        EXPECT_THROW(lease->exec("SELECT 1 / 0"), Error);
    }
    EXPECT_EQ(pool.acquire()->exec("SELECT count(*) FROM left_open").int64(0, 0), 0);
}

TEST_F(DbTest, TransactionHelperCommitsOrRollsBack) {
    auto pool = Pool::open(url(), small_options(1));
    auto conn = pool.acquire();
    conn->exec("CREATE TABLE IF NOT EXISTS helper_rows (id INT)");
    transaction(*conn, [](Connection& tx) { tx.exec("INSERT INTO helper_rows VALUES (1)"); });
    EXPECT_THROW(transaction(*conn,
                             [](Connection& tx) {
                                 tx.exec("INSERT INTO helper_rows VALUES (2)");
                                 throw Error("changed my mind");
                             }),
                 Error);
    auto count = transaction(
        *conn, [](Connection& tx) { return tx.exec("SELECT count(*) FROM helper_rows").int64(0, 0); });
    EXPECT_EQ(count, 1);
}

TEST_F(DbTest, IdleConnectionsAboveTheMinimumAreClosedAfterTheIdleTimeout) {
    auto options = small_options(3, 1);
    options.idle_timeout = 200ms;
    auto pool = Pool::open(url(), options);
    {
        std::vector<Lease> held;
        for (int i = 0; i < 3; ++i) held.push_back(pool.acquire());
    }
    EXPECT_EQ(pool.size(), 3);
    EXPECT_TRUE(eventually([&] { return pool.size() == 1; })) << pool.size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(pool.size(), 1);
    EXPECT_EQ(pool.idle(), 1);
}

// Held, the minimum is not filled beside the first borrowers: one borrower at a time reuses the
// first connection, a second at once still gets a connection of its own, and the rest of the
// minimum opens once it is let go.
TEST_F(DbTest, HeldRestOfTheMinimumOpensOnlyWhenLetGo) {
    auto options = small_options(4, 3);
    options.rest_of_minimum_held = true;
    auto pool = Pool::open(url(), options);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.size(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.acquire()->exec("SELECT 1").int64(0, 0), 1);
    EXPECT_EQ(pool.size(), 1);
    {
        Lease first = pool.acquire();
        Lease second = pool.acquire();
        EXPECT_NE(backend_pid(first), backend_pid(second));
    }
    EXPECT_EQ(pool.size(), 2);
    pool.open_rest_of_minimum();
    EXPECT_TRUE(eventually([&] { return pool.idle() == 3; })) << pool.idle();
    pool.open_rest_of_minimum();
    EXPECT_EQ(pool.size(), 3);
}

TEST_F(DbTest, ConnectionsPastTheirLifetimeAreReplaced) {
    auto options = small_options(2, 1);
    options.max_lifetime = 300ms;
    auto pool = Pool::open(url(), options);
    auto watcher = observer();
    int64_t old_pid = backend_pid(pool.acquire());

    // Without any borrower, the maintenance thread alone retires the old backend and
    // opens a new one to keep the minimum.
    auto alive = [&](int64_t pid) {
        return watcher.acquire()
                   ->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {param(pid)})
                   .int64(0, 0) == 1;
    };
    EXPECT_TRUE(eventually([&] { return !alive(old_pid); }));
    EXPECT_TRUE(eventually([&] { return pool.idle() == 1; }));
    EXPECT_NE(backend_pid(pool.acquire()), old_pid);
}

TEST_F(DbTest, PoolClosesWithItsLastHandle) {
    auto url_of_own = test::empty_database_url("db_close");
    auto watcher = Pool::open(url_of_own, small_options(1));
    std::optional<Pool> copy;
    {
        auto pool = Pool::open(url_of_own, small_options(3, 2));
        copy = pool;
        EXPECT_EQ(pool.database(), test::database_name(url_of_own));
    }
    EXPECT_EQ(copy->acquire()->exec("SELECT 1").int64(0, 0), 1);
    // The minimum beyond the first connection is opened beside the caller.
    EXPECT_TRUE(eventually([&] { return backends_of(watcher) == 2; }));
    copy.reset();
    EXPECT_TRUE(eventually([&] { return backends_of(watcher) == 0; }));
}

TEST_F(DbTest, ClosedPoolRefusesToLendAndDropsReturnedConnections) {
    auto pool = Pool::open(url(), small_options(2, 1));
    std::optional<Lease> lease = pool.acquire();
    pool.close();
    EXPECT_THROW(pool.acquire(), Error);
    EXPECT_EQ((*lease)->exec("SELECT 1").int64(0, 0), 1);
    lease.reset();
    EXPECT_EQ(pool.size(), 0);
}

TEST_F(DbTest, ManyThreadsShareOnePool) {
    auto options = small_options(3);
    options.acquire_timeout = 20s;
    auto pool = Pool::open(url(), options);
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto lease = pool.acquire();
                if (lease->exec("SELECT $1::int + $2::int", {param(t), param(i)}).int64(0, 0) == t + i) {
                    answered += 1;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, 200);
    EXPECT_LE(pool.size(), 3);
    EXPECT_EQ(pool.waiting(), 0);
}

}  // namespace
}  // namespace pelko::db
