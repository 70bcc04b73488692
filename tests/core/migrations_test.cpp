#include "core/migrations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "platform/process.hpp"
#include "support/pg.hpp"

namespace pelko::migrations {
namespace {

using namespace std::chrono_literals;

const std::vector<SourceFile> NOTES = {
    {"0001_create_notes.sql", "CREATE TABLE notes (id BIGINT PRIMARY KEY, body TEXT NOT NULL);"},
    {"0002_notes_title.sql", R"sql(
ALTER TABLE notes ADD COLUMN title TEXT;
CREATE INDEX notes_title_idx ON notes (title);
)sql"},
    {"0003_seed_notes.sql", "INSERT INTO notes (id, body) VALUES (1, 'first'), (2, 'second');"},
};

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

std::string hex(const std::array<unsigned char, 48>& checksum) {
    return hex(std::string_view(reinterpret_cast<const char*>(checksum.data()), checksum.size()));
}

// Every run gets its own empty database, since each one is about a database's history.
class MigrationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = test::empty_database_url("migrations");
        pool_.emplace(db::connect(url_));
    }

    const db::Pool& pool() const { return *pool_; }
    const std::string& url() const { return url_; }

    struct Row {
        int64_t version;
        std::string description;
        bool success;
        std::string checksum;
        int64_t execution_time;
        std::string installed_on;
    };
    std::vector<Row> rows() const {
        auto result = pool().acquire()->exec(R"sql(
SELECT version, description, success, checksum, execution_time, installed_on::text
FROM _schema_migrations ORDER BY version
)sql");
        std::vector<Row> rows;
        for (int i = 0; i < result.rows(); ++i) {
            rows.push_back(Row{result.int64(i, 0), result.text(i, 1), result.boolean(i, 2),
                               result.bytes(i, 3), result.int64(i, 4), result.text(i, 5)});
        }
        return rows;
    }

    // pg_dump's script of the database at `url` with `options`, without the lines that change from
    // one dump to the next (the key of its guard against client commands), and with every time
    // written as one placeholder: a row's now() is when its database was made.
    static std::string dump(const std::string& url, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {std::string(build::PG_BINDIR) + "/pg_dump", "--no-owner",
                                         "--no-privileges"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--dbname=" + url);
        auto result = process::run({.argv = argv, .set_env = {{"PGTZ", "UTC"}}});
        EXPECT_TRUE(result.succeeded()) << result.err;
        std::istringstream lines(result.out);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) continue;
            kept += std::regex_replace(line, std::regex(R"('\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?\+00')"),
                                       "'<time>'");
            kept += "\n";
        }
        return kept;
    }

    // Each row of _schema_migrations as it tells the migration apart: all but when and how fast.
    static std::vector<std::string> records(const db::Pool& pool) {
        auto result = pool.acquire()->exec(
            "SELECT version, description, success, encode(checksum, 'hex') FROM _schema_migrations ORDER BY "
            "version");
        std::vector<std::string> records;
        for (int row = 0; row < result.rows(); ++row)
            records.push_back(fmt::format("{} {} {} {}", result.int64(row, 0), result.text(row, 1),
                                          result.boolean(row, 2), result.text(row, 3)));
        return records;
    }

    bool table_exists(std::string_view name) const {
        return pool().acquire()->exec("SELECT to_regclass($1) IS NOT NULL", {db::param(name)}).boolean(0, 0);
    }

    void expect_run_fails(const std::vector<Migration>& set, const std::string& message) const {
        try {
            run(pool(), set);
            ADD_FAILURE() << "the run succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }

private:
    std::string url_;
    std::optional<db::Pool> pool_;
};

TEST(MigrationSet, FromSourcesReadsVersionsDescriptionsAndChecksums) {
    auto set = from_sources({{"0002_users_profile_nullable.sql", "abc"}, {"0001_init.sql", ""}});
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].version, 1);
    EXPECT_EQ(set[0].description, "init");
    EXPECT_EQ(set[1].version, 2);
    EXPECT_EQ(set[1].description, "users profile nullable");
    EXPECT_EQ(set[1].sql, "abc");
    // The SHA-384 test vectors of FIPS 180-2 for "abc" and the empty message.
    EXPECT_EQ(
        hex(set[1].checksum),
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(
        hex(set[0].checksum),
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
    EXPECT_EQ(highest(set), 2);
    EXPECT_EQ(highest({}), 0);
}

// The fingerprint tells one set from another by every migration's version and checksum, up to
// where a run is held.
TEST(MigrationSet, TheFingerprintChangesWithAnyMigrationOfTheSetAndOnlyThen) {
    const auto base = from_sources({{"0001_init.sql", "a"}, {"0002_more.sql", "b"}});
    const std::string print = fingerprint(base);
    EXPECT_EQ(print.size(), 64u);
    EXPECT_EQ(fingerprint(from_sources({{"0002_more.sql", "b"}, {"0001_init.sql", "a"}})), print);
    // The description is not part of what is applied.
    EXPECT_EQ(fingerprint(from_sources({{"0001_first.sql", "a"}, {"0002_more.sql", "b"}})), print);
    EXPECT_NE(fingerprint(from_sources({{"0001_init.sql", "a"}, {"0002_more.sql", "c"}})), print);
    EXPECT_NE(fingerprint(from_sources({{"0001_init.sql", "a"}})), print);
    EXPECT_NE(fingerprint(from_sources({{"0001_init.sql", "a"}, {"0002_more.sql", "b"}, {"0003_x.sql", ""}})),
              print);
    EXPECT_EQ(fingerprint(base, 1), fingerprint(from_sources({{"0001_init.sql", "a"}})));
    EXPECT_EQ(fingerprint(base, 2), print);
}

TEST(MigrationSet, FromSourcesRejectsBadNamesRepeatsAndGaps) {
    struct Case {
        std::vector<SourceFile> files;
        std::string names;
    } cases[] = {
        {{{"init.sql", ""}}, "\"init.sql\""},
        {{{"0001init.sql", ""}}, "\"0001init.sql\""},
        {{{"0001_.sql", ""}}, "\"0001_.sql\""},
        {{{"_init.sql", ""}}, "\"_init.sql\""},
        {{{"0001_init.txt", ""}}, "\"0001_init.txt\""},
        {{{"v001_init.sql", ""}}, "\"v001_init.sql\""},
        {{{"99999999999999999999_huge.sql", ""}}, "\"99999999999999999999_huge.sql\""},
        {{{"0001_a.sql", ""}, {"01_b.sql", ""}},
         "migration version 1 is used by both \"0001_a.sql\" and \"01_b.sql\""},
        {{{"0001_a.sql", ""}, {"0003_c.sql", ""}}, "expected version 2, found \"0003_c.sql\""},
        {{{"0002_b.sql", ""}}, "expected version 1, found \"0002_b.sql\""},
    };
    for (const auto& c : cases) {
        try {
            from_sources(c.files);
            ADD_FAILURE() << "accepted " << c.names;
        } catch (const Error& e) {
            EXPECT_NE(e.message().find(c.names), std::string::npos) << e.message();
        }
    }
}

TEST(MigrationSet, EmbeddedSetIsWellFormed) {
    const auto& set = embedded();
    EXPECT_EQ(set.size(), embedded_sources().size());
    EXPECT_EQ(highest(set), static_cast<int64_t>(set.size()));
    // The build hashes each file beside embedding it; the same texts hashed here must agree, or
    // every start would take the schema for a changed one.
    std::vector<SourceFile> unhashed;
    for (const auto& file : embedded_sources()) {
        EXPECT_EQ(file.checksum.size(), 48u) << file.name;
        unhashed.push_back({file.name, file.sql});
    }
    const auto hashed_here = from_sources(unhashed);
    ASSERT_EQ(hashed_here.size(), set.size());
    for (size_t i = 0; i < set.size(); ++i)
        EXPECT_EQ(hex(set[i].checksum), hex(hashed_here[i].checksum)) << i;
}

TEST(MigrationSet, TheBaselineCoversEveryMigrationOfTheProgram) {
    // A migration added or changed since the baseline was made leaves it behind: new clusters would
    // still start (it lays only the set it was made from, and the rest follow one by one), but pay
    // for the migrations step by step again.
    const auto& baseline = schema_baseline();
    EXPECT_EQ(baseline.version, highest(embedded())) << "run scripts/generate-schema-baseline";
    EXPECT_EQ(baseline.fingerprint, fingerprint(embedded(), baseline.version))
        << "run scripts/generate-schema-baseline";
    EXPECT_TRUE(lays(baseline, embedded(), std::nullopt));
}

TEST(MigrationSet, LockKeyIsTheCrc32OfTheNameTimesTheConstant) {
    // 0xCBF43926 is the CRC-32 (IEEE) check value of "123456789".
    EXPECT_EQ(lock_key("123456789"), int64_t{0xCBF43926} * 1026731422);
    EXPECT_EQ(lock_key(""), 0);
    EXPECT_NE(lock_key("pelko"), lock_key("pelko_test"));
}

TEST_F(MigrationsTest, FreshRunAppliesEveryMigrationAndRecordsIt) {
    auto set = from_sources(NOTES);
    EXPECT_EQ(applied_version(pool()), std::nullopt);
    run(pool(), set);

    auto applied = rows();
    ASSERT_EQ(applied.size(), 3u);
    const char* descriptions[] = {"create notes", "notes title", "seed notes"};
    for (size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].version, static_cast<int64_t>(i + 1));
        EXPECT_EQ(applied[i].description, descriptions[i]);
        EXPECT_TRUE(applied[i].success);
        EXPECT_EQ(hex(applied[i].checksum), hex(set[i].checksum));
        EXPECT_EQ(applied[i].checksum.size(), 48u);
        EXPECT_GT(applied[i].execution_time, 0);
        EXPECT_FALSE(applied[i].installed_on.empty());
    }
    EXPECT_EQ(applied_version(pool()), 3);
    EXPECT_EQ(pool().acquire()->exec("SELECT count(*) FROM notes WHERE title IS NULL").int64(0, 0), 2);
}

TEST_F(MigrationsTest, SecondRunChangesNothing) {
    auto set = from_sources(NOTES);
    run(pool(), set);
    auto before = rows();
    run(pool(), set);
    auto after = rows();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].installed_on, before[i].installed_on);
        EXPECT_EQ(after[i].execution_time, before[i].execution_time);
    }
    EXPECT_EQ(pool().acquire()->exec("SELECT count(*) FROM notes").int64(0, 0), 2);
}

TEST_F(MigrationsTest, StopAtAppliesNoneAboveIt) {
    auto set = from_sources(NOTES);
    run(pool(), set, 1);
    EXPECT_EQ(applied_version(pool()), 1);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_TRUE(table_exists("notes"));
    EXPECT_EQ(pool().acquire()->exec("SELECT count(*) FROM notes").int64(0, 0), 0);

    run(pool(), set);
    EXPECT_EQ(applied_version(pool()), 3);
}

TEST_F(MigrationsTest, EmptySetCreatesTheBookkeepingTableOnly) {
    run(pool(), {});
    EXPECT_TRUE(table_exists("_schema_migrations"));
    EXPECT_EQ(applied_version(pool()), 0);
}

TEST_F(MigrationsTest, ChangedChecksumFailsTheRun) {
    run(pool(), from_sources(NOTES), 2);
    auto edited = NOTES;
    edited[1].sql = "ALTER TABLE notes ADD COLUMN title TEXT NOT NULL DEFAULT '';";
    expect_run_fails(from_sources(edited), "migration 2 was previously applied but has been modified");
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(MigrationsTest, AppliedVersionUnknownToTheProgramFailsTheRun) {
    run(pool(), from_sources(NOTES));
    auto older = std::vector<SourceFile>(NOTES.begin(), NOTES.begin() + 2);
    expect_run_fails(from_sources(older),
                     "migration 3 was previously applied but is missing in the resolved migrations");
}

TEST_F(MigrationsTest, FailureMidwayLeavesNoRowAndKeepsEarlierMigrations) {
    auto broken = NOTES;
    broken[1].sql = "CREATE TABLE half_done (id INT); INSERT INTO missing_table VALUES (1);";
    try {
        run(pool(), from_sources(broken));
        FAIL() << "the run succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "while executing migration 2: relation \"missing_table\" does not exist");
    }
    auto applied = rows();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].version, 1);
    EXPECT_TRUE(table_exists("notes"));
    EXPECT_FALSE(table_exists("half_done"));

    // The lock went with the failure, and the repaired set picks up where it stopped.
    auto locks = pool().acquire()->exec(R"sql(
SELECT count(*) FROM pg_locks
WHERE locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = current_database())
)sql");
    EXPECT_EQ(locks.int64(0, 0), 0);
    run(pool(), from_sources(NOTES));
    EXPECT_EQ(applied_version(pool()), 3);
}

TEST_F(MigrationsTest, AFailingMigrationKeepsEveryEarlierOneWhateverStopsIt) {
    struct Case {
        const char* name;
        const char* sql;
        const char* message;
    };
    const Case cases[] = {
        {"failing statement", "CREATE TABLE half_done (id INT); INSERT INTO missing_table VALUES (1);",
         "while executing migration 3: relation \"missing_table\" does not exist"},
        // A script that does not parse stops the server before the first statement of
        // everything sent with it.
        {"syntax error", "CREATE TABLE half_done (id INT); CREATE TABLE (;",
         "while executing migration 3: syntax error at or near \"(\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = db::connect(test::empty_database_url(c.name));
        auto broken = NOTES;
        broken[2].sql = c.sql;
        try {
            run(pool, from_sources(broken));
            ADD_FAILURE() << "the run succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(applied_version(pool), 2);
        auto lease = pool.acquire();
        EXPECT_FALSE(lease->exec("SELECT to_regclass('half_done') IS NOT NULL").boolean(0, 0));
        EXPECT_TRUE(lease->exec("SELECT to_regclass('notes_title_idx') IS NOT NULL").boolean(0, 0));
        EXPECT_EQ(lease->exec("SELECT count(*) FROM _schema_migrations WHERE execution_time < 0").int64(0, 0),
                  0);
    }
}

TEST_F(MigrationsTest, AConnectionKilledMidRunLeavesWholeMigrationsOnly) {
    // The second migration sleeps, so that its backend can be ended from outside while
    // it runs, as a crash of the server or a kill would end it.
    auto slow = NOTES;
    slow[1].sql = "ALTER TABLE notes ADD COLUMN title TEXT; SELECT pg_sleep(60);";
    std::string failure;
    std::thread runner([&] {
        try {
            run(pool(), from_sources(slow));
        } catch (const Error& e) {
            failure = e.message();
        }
    });
    bool ended = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !ended && std::chrono::steady_clock::now() < deadline;) {
        ended = pool()
                    .acquire()
                    ->exec(R"sql(
SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity
WHERE datname = current_database() AND pid <> pg_backend_pid() AND wait_event = 'PgSleep'
)sql")
                    .boolean(0, 0);
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    runner.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(failure.empty());

    auto applied = rows();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].version, 1);
    EXPECT_EQ(pool()
                  .acquire()
                  ->exec(R"sql(
SELECT count(*) FROM information_schema.columns WHERE table_name = 'notes' AND column_name = 'title'
)sql")
                  .int64(0, 0),
              0);
    run(pool(), from_sources(NOTES));
    EXPECT_EQ(applied_version(pool()), 3);
}

TEST_F(MigrationsTest, UpToDateOnlyWhenARunWouldFindNothingToDo) {
    auto set = from_sources(NOTES);
    EXPECT_FALSE(up_to_date(pool(), set));
    run(pool(), set, 2);
    EXPECT_FALSE(up_to_date(pool(), set));
    EXPECT_TRUE(up_to_date(pool(), set, 2));
    run(pool(), set);
    EXPECT_TRUE(up_to_date(pool(), set));

    // Whatever a run would fail on is not up to date either.
    std::string edited_sql = std::string(NOTES[0].sql) + "\n";
    auto edited = NOTES;
    edited[0].sql = edited_sql;
    EXPECT_FALSE(up_to_date(pool(), from_sources(edited)));
    auto older = NOTES;
    older.pop_back();
    EXPECT_FALSE(up_to_date(pool(), from_sources(older)));
    pool().acquire()->exec("UPDATE _schema_migrations SET success = false WHERE version = 3");
    EXPECT_FALSE(up_to_date(pool(), set));
}

TEST_F(MigrationsTest, PartiallyAppliedRowBlocksTheRun) {
    run(pool(), from_sources(NOTES), 2);
    pool().acquire()->exec("UPDATE _schema_migrations SET success = false WHERE version = 2");
    expect_run_fails(from_sources(NOTES),
                     "migration 2 is partially applied; fix and remove row from `_schema_migrations` table");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_FALSE(pool().acquire()->exec("SELECT count(*) > 0 FROM notes").boolean(0, 0));
}

// The whole test of the generated baseline: a database laid from it and one migrated step by step
// have the same schema, the same rows and the same record of every migration.
TEST_F(MigrationsTest, TheBaselineLaysWhatTheMigrationsBuildStepByStep) {
    run(pool(), embedded(), std::nullopt, &schema_baseline());
    const auto laid = rows();
    ASSERT_EQ(laid.size(), embedded().size());
    // Laid at once, not one by one: no migration has a time of its own.
    EXPECT_TRUE(
        std::all_of(laid.begin(), laid.end(), [](const Row& row) { return row.execution_time == 0; }));
    EXPECT_TRUE(up_to_date(pool(), embedded()));

    const std::string stepwise_url = test::empty_database_url("stepwise");
    const auto stepwise = db::connect(stepwise_url);
    run(stepwise, embedded());

    EXPECT_EQ(dump(url(), {"--schema-only"}), dump(stepwise_url, {"--schema-only"}))
        << "run scripts/generate-schema-baseline";
    const std::vector<std::string> data = {"--data-only", "--column-inserts",
                                           "--exclude-table=_schema_migrations"};
    EXPECT_EQ(dump(url(), data), dump(stepwise_url, data)) << "run scripts/generate-schema-baseline";
    EXPECT_EQ(records(pool()), records(stepwise));
}

// A small baseline beside the notes' set: when a run takes it, and that it takes it whole or not
// at all.
TEST_F(MigrationsTest, ABaselineIsLaidOnlyOnAnEmptyDatabaseOfTheSetItWasMadeFrom) {
    const auto set = from_sources(NOTES);
    const std::string fingerprint_of_two = fingerprint(set, 2);
    // What the first two migrations leave, and a mark that only the baseline leaves.
    const std::string sql = R"sql(
CREATE TABLE notes (id BIGINT PRIMARY KEY, body TEXT NOT NULL, title TEXT);
CREATE INDEX notes_title_idx ON notes (title);
CREATE TABLE laid_at_once (id INT);
)sql";
    auto edited = NOTES;
    edited[1].sql = "ALTER TABLE notes ADD COLUMN title TEXT NOT NULL DEFAULT '';";
    struct Case {
        const char* name;
        std::vector<Migration> set;
        std::optional<int64_t> stop_at;
        int64_t applied_before;  // migrations applied one by one before the run
        bool laid;
    };
    const std::vector<Case> cases = {
        {"an empty database of the set", set, std::nullopt, 0, true},
        {"stopped at the baseline's last", set, 2, 0, true},
        {"stopped below the baseline's last", set, 1, 0, false},
        {"a set whose second migration differs", from_sources(edited), std::nullopt, 0, false},
        {"a set that ends below the baseline", from_sources({NOTES[0]}), std::nullopt, 0, false},
        {"a database with a migration applied", set, std::nullopt, 1, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto database = db::connect(test::empty_database_url("baseline"));
        if (item.applied_before > 0) run(database, item.set, item.applied_before);
        const Baseline baseline{2, fingerprint_of_two, sql};
        run(database, item.set, item.stop_at, &baseline);
        auto conn = database.acquire();
        EXPECT_EQ(conn->exec("SELECT to_regclass('laid_at_once') IS NOT NULL").boolean(0, 0), item.laid);
        // Whichever way, the run applied what it was asked to, each migration once.
        const int64_t expected = std::min(item.stop_at.value_or(highest(item.set)), highest(item.set));
        EXPECT_EQ(applied_version(database), expected);
        EXPECT_EQ(conn->exec("SELECT count(*) FROM _schema_migrations").int64(0, 0), expected);
        if (item.laid) {
            EXPECT_EQ(
                conn->exec("SELECT count(*) FROM _schema_migrations WHERE execution_time = 0").int64(0, 0),
                2);
            // The seed above the baseline followed it, as a migration of its own.
            EXPECT_EQ(conn->exec("SELECT count(*) FROM notes").int64(0, 0), expected == 3 ? 2 : 0);
        }
    }
}

TEST_F(MigrationsTest, AFailingBaselineLeavesNothingBehind) {
    const auto set = from_sources(NOTES);
    const std::string fingerprint_of_two = fingerprint(set, 2);
    const Baseline baseline{2, fingerprint_of_two,
                            "CREATE TABLE notes (id BIGINT PRIMARY KEY);\nSELECT 1/0;"};
    try {
        run(pool(), set, std::nullopt, &baseline);
        ADD_FAILURE() << "the run succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "while laying the schema of migrations 1 to 2 at once: division by zero")
            << e.full();
    }
    EXPECT_FALSE(table_exists("notes"));
    EXPECT_EQ(applied_version(pool()), 0);
    // The connection went back to the pool whole, and the next run goes step by step.
    run(pool(), set);
    EXPECT_EQ(applied_version(pool()), 3);
}

TEST_F(MigrationsTest, ConcurrentRunsSerialiseAndApplyEachMigrationOnce) {
    // The slow first migration holds the first runner inside the lock long enough for
    // the second to arrive; seeding twice would break the primary key.
    auto slow = NOTES;
    slow[0].sql = "SELECT pg_sleep(0.3); CREATE TABLE notes (id BIGINT PRIMARY KEY, body TEXT NOT NULL);";
    auto set = from_sources(slow);
    auto other_process = db::connect(url());

    std::optional<std::string> failures[2];
    auto runner = [&](const db::Pool& pool, std::optional<std::string>& failure) {
        try {
            run(pool, set);
        } catch (const Error& e) {
            failure = e.full();
        }
    };
    std::thread first(runner, std::cref(pool()), std::ref(failures[0]));
    std::thread second(runner, std::cref(other_process), std::ref(failures[1]));
    first.join();
    second.join();
    EXPECT_EQ(failures[0], std::nullopt);
    EXPECT_EQ(failures[1], std::nullopt);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(pool().acquire()->exec("SELECT count(*) FROM notes").int64(0, 0), 2);
}

}  // namespace
}  // namespace pelko::migrations
