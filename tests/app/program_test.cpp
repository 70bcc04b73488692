#include "support/program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/db.hpp"
#include "core/embedded_db.hpp"
#include "core/migrations.hpp"
#include "platform/process.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/stopped_server.hpp"

namespace pelko {
namespace {

// A server of the cluster's own programs on the program's cluster, started by someone else.
embedded_db::EmbeddedDb server_on_cluster_of(const std::filesystem::path& app_data) {
    return embedded_db::EmbeddedDb({.bin_dir = build::PG_BINDIR,
                                    .data_dir = app_data / "pgdata",
                                    .password_file = app_data / "pg-password",
                                    .configuration = embedded_db::server_configuration()});
}

using Json = nlohmann::json;
using test::parent_of;
using test::Program;
using test::server_pid;

// The lines of `text` that begin with "pelko: ", in order.
std::vector<std::string> pelko_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.rfind("pelko: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        program_ = new Program();
        ASSERT_TRUE(program_->wait_ready()) << program_->err();
    }
    static void TearDownTestSuite() {
        delete program_;
        program_ = nullptr;
    }
    static Program* program_;
};
Program* ProgramTest::program_ = nullptr;

// The harness points the program at its fake cloud (the lines of a closed gate and the built-in
// cloud: ProgramConfiguration below).
TEST_F(ProgramTest, StartUpLinesComeInOrder) {
    auto lines = pelko_lines(program_->err());
    const std::string cloud = *program_->environment().at("CLOUD_URL");
    ASSERT_GE(lines.size(), 6u) << program_->err();
    EXPECT_EQ(lines[0],
              "pelko: \xE2\x9A\xA0\xEF\xB8\x8F  PELKO_UNSAFE_ENV set \xE2\x80\x94 release build using "
              "overridden config (client: " +
                  std::string(build::BUILTIN_WORKOS_CLIENT_ID) + ", cloud: " + cloud + ")");
    EXPECT_EQ(lines[1], "pelko: config: cloud=" + cloud + " (env overrides on)");
    EXPECT_EQ(lines[2], "pelko: starting embedded Postgres at " + (program_->app_data() / "pgdata").string());
    EXPECT_EQ(lines[3], "pelko: embedded Postgres setup done");
    EXPECT_EQ(lines[4].rfind("pelko: embedded Postgres started on port ", 0), 0u) << lines[4];
    EXPECT_EQ(lines.back(), "pelko: embedded Postgres ready (migrations applied)");
    // The password never reaches a log line.
    std::ifstream password_file(program_->app_data() / "pg-password");
    std::string password;
    std::getline(password_file, password);
    ASSERT_FALSE(password.empty());
    EXPECT_FALSE(contains(program_->err(), password));
}

// The release gate waits for the first answer (wait_ready's) and then asks the harness's cloud.
TEST_F(ProgramTest, TheReleaseGateIsAskedAfterTheFirstAnswer) {
    ASSERT_NE(program_->cloud(), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (program_->cloud()->count("GET", "/releases/gate") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(program_->cloud()->count("GET", "/releases/gate"), 1u);
}

// Without a display nothing of the desktop is loaded: GTK, the notification library and the web
// view library, with all they bring, are left for a start that opens a window.
TEST_F(ProgramTest, AHeadlessProgramLoadsNoDesktopLibrary) {
    const std::string maps = test::read_file("/proc/" + std::to_string(program_->pid()) + "/maps");
    ASSERT_TRUE(contains(maps, "libpq.so")) << maps;
    for (const char* library : {"libgtk-3.so", "libnotify.so", "libwebkit2gtk", "libX11.so"})
        EXPECT_FALSE(contains(maps, library)) << library;
}

// Headless, no panel is made by design: the start says so once, at info level, and none of the
// panels' preloads reports a failure.
TEST_F(ProgramTest, AHeadlessStartSaysOnceThatItOpensNoPanels) {
    const std::filesystem::path log_file =
        program_->home() / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
    const std::string said =
        "[INFO] no display: panels (the meeting floating bar, the circle HUD, the dictation "
        "pill) are not opened";
    auto log = [&] { return std::filesystem::exists(log_file) ? test::read_file(log_file) : std::string(); };
    ASSERT_TRUE(test::eventually([&] { return contains(log(), said); }, std::chrono::seconds(120))) << log();
    const std::string text = log();
    EXPECT_EQ(text.find(said), text.rfind(said)) << text;
    for (const char* failure :
         {"Could not determine a monitor", "Failed to create the", "panels need a desktop"})
        EXPECT_FALSE(contains(text, failure)) << failure << "\n" << text;
}

// The `tavlin` command loads none of the program's libraries, and no C++ runtime of the system's:
// it carries its own, and one shared one beside it would make two runtimes in one process.
TEST(TavlinCommand, LoadsNeitherTheProgramsLibrariesNorASharedCxxRuntime) {
    // The dynamic loader lists what it would load and runs nothing of the program.
    auto listed = process::run(
        {.argv = {PELKO_TAVLIN_BINARY, "ipc", "greet"}, .set_env = {{"LD_TRACE_LOADED_OBJECTS", "1"}}},
        std::chrono::seconds(30));
    ASSERT_TRUE(listed.succeeded()) << listed.err;
    ASSERT_TRUE(contains(listed.out, "libc.so")) << listed.out;
    for (const char* library : {"libstdc++", "libgcc_s", "libfmt", "libspdlog", "libpq", "libgit2", "libicu",
                                "libglib", "libcurl", "libcrypto"})
        EXPECT_FALSE(contains(listed.out, library)) << library << " in\n" << listed.out;
}

TEST_F(ProgramTest, IpcClientPrintsAnswersAndMessages) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"ipc", "set_do_not_disturb", R"({"enabled":true})"}, 0, "null\n", ""},
        {{"ipc", "set_do_not_disturb", "{}"},
         1,
         "",
         "invalid args `enabled` for command `set_do_not_disturb`: command set_do_not_disturb missing "
         "required key "
         "enabled\n"},
        {{"ipc", "Set_do_not_disturb", R"({"enabled":true})"},
         1,
         "",
         "Command Set_do_not_disturb not found\n"},
        {{"ipc", "greet", R"({"name":"Ada"})"},
         0,
         "\"Hello, Ada! You've been greeted from the Tavlin back end.\"\n",
         ""},
        {{"ipc", "mica_applied"}, 0, "false\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto finished = test::run_tavlin(c.args, program_->environment());
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.err, c.err);
    }
}

TEST_F(ProgramTest, SocketAnswersMalformedRequestsAndBytesPayloads) {
    auto garbage = Json::parse(program_->request_line("not json"));
    EXPECT_EQ(garbage["ok"], false);
    auto bytes = Json::parse(program_->request_line(R"({"id":3,"cmd":"greet","bytes":"aGk=","headers":{}})"));
    EXPECT_EQ(bytes["id"], 3);
    EXPECT_EQ(bytes["error"],
              "invalid args `name` for command `greet`: command greet expected a value for key name but the "
              "IPC call "
              "used a bytes payload");
    auto array = program_->ipc("greet", Json::array({"Ada"}));
    EXPECT_EQ(array.value,
              "invalid args `name` for command `greet`: command greet missing required key name");
}

TEST_F(ProgramTest, SecondLaunchHandsOverAndExitsZero) {
    auto second = test::run_tavlin({"--headless"}, program_->environment());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(contains(second.err, "starting embedded Postgres")) << second.err;
    EXPECT_TRUE(program_->running());
    EXPECT_TRUE(program_->ipc("mica_applied").ok);
}

TEST(ProgramLifecycle, TerminateStopsTheServerAndRestartReusesTheCluster) {
    const auto home = test::home_with_cluster();
    std::string first_start;
    {
        Program first({.home = home});
        ASSERT_TRUE(first.wait_ready()) << first.err();
        first_start = first.err();
        EXPECT_EQ(first.terminate(), 0) << first.err();
        EXPECT_TRUE(contains(first.err(), "pelko: embedded Postgres stopped\n")) << first.err();
        EXPECT_FALSE(std::filesystem::exists(first.app_data() / "pgdata" / "postmaster.pid"));
        EXPECT_FALSE(std::filesystem::exists(first.socket_path()));
    }
    {
        Program again({.home = home});
        ASSERT_TRUE(again.wait_ready()) << again.err();
        EXPECT_FALSE(contains(again.err(), "stopping orphaned")) << again.err();
        // On an existing cluster the command started the server before it became the program,
        // which took it over: one server, the program's own child, in a session of its own.
        const pid_t server = server_pid(again.app_data());
        ASSERT_GT(server, 1);
        EXPECT_EQ(parent_of(server), again.pid());
        EXPECT_EQ(::getsid(server), server);
        EXPECT_EQ(pelko_lines(again.err()).size(), pelko_lines(first_start).size()) << again.err();
        EXPECT_EQ(again.terminate(2), 0) << again.err();  // SIGINT takes the same path
        EXPECT_TRUE(contains(again.err(), "pelko: embedded Postgres stopped\n")) << again.err();
        EXPECT_FALSE(std::filesystem::exists(again.app_data() / "pgdata" / "postmaster.pid"));
    }
}

// A restart in place replaces the program's image under its pid: the guardian of each image is
// reaped before the next one starts its own, so restarts leave no zombie behind.
TEST(ProgramLifecycle, RestartsInPlaceLeaveOneGuardianAndNoZombie) {
    Program program({.home = test::home_with_cluster()});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const auto guardians = [&] { return test::children_named(program.pid(), "tavlin-guardian"); };
    std::vector<pid_t> before = guardians();
    ASSERT_EQ(before.size(), 1u);
    for (int restart = 0; restart < 3; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(program.ipc("dictation_relaunch").ok) << program.err();
        // The new image's guardian shows the restart; the program answers once it has settled.
        ASSERT_TRUE(test::eventually(
            [&] {
                const std::vector<pid_t> now = guardians();
                return std::any_of(now.begin(), now.end(), [&](pid_t pid) {
                    return pid != before.front() && test::process_alive(pid);
                });
            },
            std::chrono::seconds(120)))
            << program.err();
        ASSERT_TRUE(program.wait_ready()) << program.err();
        const std::vector<pid_t> now = guardians();
        ASSERT_EQ(now.size(), 1u) << "guardians, a zombie among them, after a restart";
        EXPECT_TRUE(test::process_alive(now.front()));
        before = now;
    }
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.terminate(), 0) << program.err();
}

// A quit records that it leaves nothing for the next start to settle only when that is so; work a
// run left marked as under way, and whatever a server the program did not start wrote into its
// cluster, are settled at the next start as after a kill.
TEST(ProgramLifecycle, WorkLeftAtAQuitOrWrittenByAnotherServerIsSettledAtTheNextStart) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const auto home = test::home_with_cluster();
    auto running_thread = [](const db::Pool& pool, const std::string& id) {
        pool.acquire()->exec(
            "insert into agent_threads (id, project_id, status) values ($1, gen_random_uuid(), 'running')",
            {db::param(id)});
    };
    auto status_of = [](const db::Pool& pool, const std::string& id) {
        return pool.acquire()
            ->exec("select status from agent_threads where id = $1", {db::param(id)})
            .text(0, 0);
    };
    fs::path record;
    {
        Program first({.home = home});
        ASSERT_TRUE(first.wait_ready()) << first.err();
        record = first.app_data() / embedded_db::EXIT_RECORD;
        running_thread(db::connect(test::embedded_database_url(first)), "01JEXITLEFTRUNNING00000000");
        EXPECT_EQ(first.terminate(), 0) << first.err();
        EXPECT_FALSE(fs::exists(record));
    }
    {
        Program second({.home = home});
        ASSERT_TRUE(second.wait_ready()) << second.err();
        EXPECT_EQ(status_of(db::connect(test::embedded_database_url(second)), "01JEXITLEFTRUNNING00000000"),
                  "error");
        EXPECT_EQ(second.terminate(), 0) << second.err();
        EXPECT_TRUE(fs::exists(record));
    }
    // A server of the cluster's own programs, started by someone else: the record stays, but no
    // longer tells the cluster as it stands.
    {
        const fs::path app_data = record.parent_path();
        embedded_db::EmbeddedDb other = server_on_cluster_of(app_data);
        other.setup();
        other.start();
        running_thread(db::connect(other.url(embedded_db::DATABASE_NAME)), "01JEXITOTHERSERVER00000000");
        other.shutdown_blocking(30s);
    }
    ASSERT_TRUE(fs::exists(record));
    Program third({.home = home});
    ASSERT_TRUE(third.wait_ready()) << third.err();
    EXPECT_EQ(status_of(db::connect(test::embedded_database_url(third)), "01JEXITOTHERSERVER00000000"),
              "error");
    EXPECT_EQ(third.terminate(), 0) << third.err();
}

// A cluster whose password verifier PostgreSQL hashed itself (as every cluster made before the
// program chose its rounds) gets the program's rounds once the program has started on it, and the
// password stays.
TEST(ProgramLifecycle, AnOlderClustersPasswordVerifierTakesTheProgramsRounds) {
    using namespace std::chrono_literals;
    const auto home = test::home_with_cluster();
    auto rounds_of = [](const db::Pool& pool) {
        return embedded_db::verifier_rounds(
            pool.acquire()
                ->exec("select rolpassword from pg_authid where rolname = current_user")
                .text(0, 0));
    };
    std::filesystem::path app_data;
    {
        Program first({.home = home});
        ASSERT_TRUE(first.wait_ready()) << first.err();
        app_data = first.app_data();
        EXPECT_EQ(first.terminate(), 0) << first.err();
    }
    const auto password = test::read_file(app_data / "pg-password");
    {
        embedded_db::EmbeddedDb other = server_on_cluster_of(app_data);
        other.setup();
        other.start();
        auto pool = db::connect(other.url(embedded_db::DATABASE_NAME));
        pool.acquire()->exec_script(
            fmt::format("set password_encryption = 'scram-sha-256'; alter role current_user password '{}'",
                        other.password()));
        EXPECT_EQ(rounds_of(pool), 4096);
        pool.close();
        other.shutdown_blocking(30s);
    }
    Program again({.home = home});
    ASSERT_TRUE(again.wait_ready()) << again.err();
    const auto pool = db::connect(test::embedded_database_url(again));
    EXPECT_TRUE(test::eventually([&] { return rounds_of(pool) == embedded_db::VERIFIER_ROUNDS; }, 60s))
        << again.err();
    EXPECT_EQ(test::read_file(app_data / "pg-password"), password);
    EXPECT_EQ(again.terminate(), 0) << again.err();
}

// The hand-over between the command and the program is taken only when it names this instance's
// lock, held, and a child of the program: one set by hand (here on a new home, where the command
// starts nothing and passes the variable on) is passed over, and the program starts as it would
// without it.
TEST(ProgramLifecycle, AHandOverSetByHandIsPassedOver) {
    Program taken({.env = {{"PELKO_EARLY_SERVER", std::to_string(::getpid()) + ":5432:0"}}});
    ASSERT_TRUE(taken.wait_ready()) << taken.err();
    EXPECT_EQ(parent_of(server_pid(taken.app_data())), taken.pid());
    EXPECT_EQ(taken.terminate(), 0) << taken.err();
}

TEST(ProgramLifecycle, AKilledProcessNeverBlocksTheNextStartNorLeavesItsScratch) {
    namespace fs = std::filesystem;
    // A cluster in use, whose stop after the kill syncs only what the run changed.
    const auto home = test::home_with_cluster();
    // Without a runtime folder of the session, the private folder is the app data's "run".
    const Program::Options options{.env = {{"XDG_RUNTIME_DIR", std::nullopt}}, .home = home};
    fs::path run;
    {
        Program first(options);
        ASSERT_TRUE(first.wait_ready()) << first.err();
        run = first.app_data() / "run";
        first.kill_hard();
        // The server is told of its parent's death and stops on its own.
        EXPECT_TRUE(test::server_stopped(first.app_data())) << first.err();
    }
    // What imports of the killed run were unpacking, beside what belongs to others.
    const fs::path unpacked = run / "tavlin-import-skill-zip-3f0c7d1e-8a52-4b9e-a1d4-6c2e9b7f5a10";
    test::write_file(unpacked / "big" / "data.bin", std::string(1 << 20, 'x'));
    fs::create_directories(run / "tavlin-import-plugin-zip-0b6e2f4a-93c1-4d7e-b8a5-1f9d3c6e2a47");
    test::write_file(run / "pelko-agent-scratch" / "t1" / "notes.md", "kept");
    test::write_file(run / "tavlin-import-notes.txt", "kept");

    Program next(options);
    ASSERT_TRUE(next.wait_ready()) << next.err();
    EXPECT_FALSE(contains(next.err(), "orphaned")) << next.err();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(run)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pelko-agent-scratch", "tavlin-import-notes.txt"}));
    EXPECT_EQ(test::read_file(run / "pelko-agent-scratch" / "t1" / "notes.md"), "kept");
    EXPECT_EQ(next.terminate(), 0);
}

// A program killed during its first start, once its new cluster's server is up and the schema is
// being laid, leaves what the next start brings up whole: every migration applied, and answers.
TEST(ProgramLifecycle, AFirstStartKilledWhileItsSchemaIsLaidLeavesAClusterTheNextStartBringsUp) {
    using namespace std::chrono_literals;
    std::filesystem::path home;
    {
        Program first;
        home = first.home();
        ASSERT_TRUE(test::eventually(
            [&] { return contains(first.err(), "embedded Postgres started on port"); }, 120s))
            << first.err();
        first.kill_hard();
        EXPECT_TRUE(test::server_stopped(first.app_data())) << first.err();
    }
    Program next({.home = home});
    ASSERT_TRUE(next.wait_ready()) << next.err();
    EXPECT_TRUE(
        migrations::up_to_date(db::connect(test::embedded_database_url(next)), migrations::embedded()))
        << next.err();
    EXPECT_TRUE(next.ipc("greet", {{"name", "x"}}).ok) << next.err();
    EXPECT_EQ(next.terminate(), 0) << next.err();
}

// A database server that stops answering (stopped, not ended) fails each call that waits for a
// connection with words that say so, and the program serves again as soon as the server continues.
TEST(ProgramLifecycle, AStoppedDatabaseIsNamedAsNotAnsweringAndServesAgainOnceItContinues) {
    Program program;
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ASSERT_TRUE(program.ipc("current_identity").ok) << program.err();

    // More calls at once than the main pool has connections, so that some find none idle and wait
    // for one the stopped server never opens; those that took an idle one wait for its answer.
    constexpr int CALLS = 24;
    std::vector<std::future<test::IpcAnswer>> calls;
    const auto answered = [&] {
        return std::count_if(calls.begin(), calls.end(), [](const std::future<test::IpcAnswer>& call) {
            return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    {
        test::StoppedServer stopped(server_pid(program.app_data()));
        for (int call = 0; call < CALLS; ++call)
            calls.push_back(std::async(std::launch::async, [&] { return program.ipc("current_identity"); }));
        EXPECT_TRUE(test::eventually([&] { return answered() > 0; }, std::chrono::seconds(60)));
    }
    int refused = 0;
    for (std::future<test::IpcAnswer>& call : calls) {
        const test::IpcAnswer answer = call.get();
        if (answer.ok) continue;
        ++refused;
        EXPECT_TRUE(answer.value.is_string() && answer.value.get<std::string>().starts_with(
                                                    "the database is not answering (no connection "))
            << answer.value.dump();
    }
    EXPECT_GT(refused, 0);
    const test::IpcAnswer after = program.ipc("current_identity");
    EXPECT_TRUE(after.ok) << after.value.dump() << program.err();
    EXPECT_EQ(program.terminate(), 0) << program.err();
}

TEST(ProgramConfiguration, GateDecidesWhichEndpointsAreUsed) {
    auto home = test::temp_dir("g");
    auto env = test::home_environment(home);
    // The data directory is a file, so the database step fails at once and the run ends.
    std::filesystem::create_directories(home / "d" / "ai.pelko.desktop");
    std::ofstream(home / "d" / "ai.pelko.desktop" / "pgdata") << "not a folder";

    env["CLOUD_URL"] = "http://127.0.0.1:9";
    auto closed = test::run_tavlin({"--headless"}, env);
    EXPECT_TRUE(contains(closed.err, std::string("pelko: config: cloud=") + build::BUILTIN_CLOUD_URL +
                                         " (env overrides off)\n"))
        << closed.err;

    env["PELKO_UNSAFE_ENV"] = "0";
    auto open = test::run_tavlin({"--headless"}, env);
    EXPECT_TRUE(contains(open.err,
                         "PELKO_UNSAFE_ENV set \xE2\x80\x94 release build using overridden config (client: " +
                             std::string(build::BUILTIN_WORKOS_CLIENT_ID) + ", cloud: http://127.0.0.1:9)\n"))
        << open.err;
    EXPECT_TRUE(contains(open.err, "pelko: config: cloud=http://127.0.0.1:9 (env overrides on)\n"))
        << open.err;
}

TEST(ProgramConfiguration, DatabaseFailureIsFatalWithAReport) {
    auto home = test::temp_dir("f");
    auto env = test::home_environment(home);
    std::filesystem::create_directories(home / "d" / "ai.pelko.desktop");
    std::ofstream(home / "d" / "ai.pelko.desktop" / "pgdata") << "not a folder";

    auto failed = test::run_tavlin({"--headless"}, env);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(contains(failed.err, "pelko: FATAL: The local database failed to start.\n")) << failed.err;
    std::ifstream report(home / "d" / "ai.pelko.desktop" / "logs" / "boot-failure.log");
    std::string first_line;
    std::getline(report, first_line);
    EXPECT_TRUE(contains(first_line, std::string(" v") + build::APP_VERSION + " " + build::TARGET_OS))
        << first_line;
    EXPECT_TRUE(contains(first_line, "] The local database failed to start.")) << first_line;
    // The lock died with the process: a new start is not refused by it.
    EXPECT_FALSE(std::filesystem::exists(home / "d" / "ai.pelko.desktop" / "tavlin.sock"));
}

// The program never migrates a database it does not run: one that lacks its schema, or holds an
// older one, ends the start with what is wrong instead of a program whose every command fails.
TEST(ProgramConfiguration, ADatabaseUrlWithoutTheProgramsSchemaEndsTheStartNamingIt) {
    const int64_t newest = migrations::highest(migrations::embedded());
    const std::string bare = test::empty_database_url("url_bare");
    const std::string older = test::empty_database_url("url_older");
    migrations::run(db::Pool::open(older, db::main_options()), migrations::embedded(), newest - 2);
    const auto where = [](const std::string& url) {
        return fmt::format("the database \"{}\" at {}:{}", test::database_name(url),
                           test::cluster().settings().host, test::cluster().port());
    };
    struct Case {
        std::string url;
        std::string detail;
    } cases[] = {
        {bare, where(bare) + " has no schema"},
        {older, fmt::format("the schema of {} is 2 migrations behind this program (at {} of {})",
                            where(older), newest - 2, newest)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto env = test::home_environment(test::temp_dir("u"));
        env["PELKO_UNSAFE_ENV"] = "1";
        env["CLOUD_URL"] = "http://127.0.0.1:9";
        env["DATABASE_URL"] = c.url;
        auto failed = test::run_tavlin({"--headless"}, env);
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_TRUE(
            contains(failed.err, "pelko: FATAL: The local database failed to start.\n" + c.detail + "\n"))
            << failed.err;
        EXPECT_FALSE(contains(failed.err, "does not exist")) << failed.err;
    }
}

}  // namespace
}  // namespace pelko
