#include "core/crash.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "core/opener.hpp"
#include "core/telemetry.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::crash {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// The first line of every record: "[time vversion os arch] panic on thread 'name': …".
std::regex record_head(const std::string& thread) {
    return std::regex("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC v0\\.2\\.4 linux " +
                      std::string(build::TARGET_ARCH) + "\\] panic on thread '" + thread + "': ");
}

// A private data folder, so the logs folder is <home>/d/ai.pelko.desktop/logs.
class CrashTest : public ::testing::Test {
protected:
    CrashTest()
        : home_(test::temp_dir("cr")),
          data_("XDG_DATA_HOME", (home_ / "d").c_str()),
          dsn_("TAVLIN_SENTRY_DSN", nullptr),
          logs_(home_ / "d" / "ai.pelko.desktop" / "logs") {}

    std::string panics() const { return read_file(logs_ / "panics.log"); }

    fs::path home_;
    test::ScopedEnv data_;
    test::ScopedEnv dsn_;
    fs::path logs_;
};

using CrashDeathTest = CrashTest;

TEST_F(CrashTest, ThePanicLogMovesAsideOnlyOnceItIsLargerThanTheLimit) {
    struct Case {
        std::uintmax_t existing;
        bool rotated;
    };
    for (const Case& c : {Case{1'000'000, false}, Case{1'000'001, true}}) {
        SCOPED_TRACE(c.existing);
        fs::remove_all(logs_);
        write_file(logs_ / "panics.log", std::string(c.existing, 'x'));
        write_file(logs_ / "panics.log.1", "older generation\n");
        record_panic("worker", "it broke");
        std::string current = panics();
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(logs_ / "panics.log.1"), c.existing);
            EXPECT_TRUE(std::regex_search(current, record_head("worker")));
            EXPECT_EQ(current.find("xxxx"), std::string::npos);
        } else {
            EXPECT_EQ(read_file(logs_ / "panics.log.1"), "older generation\n");
            EXPECT_EQ(current.substr(0, c.existing), std::string(c.existing, 'x'));
            EXPECT_GT(current.size(), c.existing);
        }
    }
}

TEST_F(CrashTest, ARecordHoldsTheDescriptionAndABacktrace) {
    record_panic("worker", "it broke");
    std::string record = panics();
    std::smatch head;
    ASSERT_TRUE(std::regex_search(record, head, record_head("worker"))) << record;
    EXPECT_EQ(head.position(0), 0);
    std::string rest = record.substr(head.length(0));
    EXPECT_EQ(rest.rfind("it broke\n", 0), 0u) << rest;
    // backtrace_symbols_fd names the binary on every frame line.
    EXPECT_NE(rest.find("core_tests"), std::string::npos) << rest;
    EXPECT_EQ(record.back(), '\n');
}

TEST_F(CrashTest, ThreadsAreNamedByTheirOwnNames) {
    EXPECT_EQ(thread_name(), "main");
    std::string named;
    std::thread([&] {
        pthread_setname_np(pthread_self(), "sync-push");
        named = thread_name();
    }).join();
    EXPECT_EQ(named, "sync-push");
}

TEST_F(CrashDeathTest, AnUncaughtExceptionIsRecordedAndThenPrintedAsBefore) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread([] { throw Error("open the project repo", {"no such file"}); }).join();
        },
        testing::KilledBySignal(SIGABRT), "terminate called after throwing an instance of 'pelko::Error'");
    std::string record = panics();
    EXPECT_TRUE(std::regex_search(record, record_head("unnamed"))) << record;
    EXPECT_NE(
        record.find("': uncaught exception of type pelko::Error: open the project repo: no such file\n"),
        std::string::npos)
        << record;
    // The abort that follows the standard handler adds no second record.
    EXPECT_EQ(record.find("SIGABRT"), std::string::npos) << record;
}

TEST_F(CrashDeathTest, AFatalSignalIsRecordedWithItsThreadAndEndsTheProcessAsItWould) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread([] {
                pthread_setname_np(pthread_self(), "meeting-enhance");
                ::raise(SIGSEGV);
            }).join();
        },
        testing::KilledBySignal(SIGSEGV), "");
    std::string record = panics();
    EXPECT_TRUE(std::regex_search(record, record_head("meeting-enhance"))) << record;
    EXPECT_NE(record.find("fatal signal SIGSEGV (segmentation fault)"), std::string::npos) << record;

    fs::remove(logs_ / "panics.log");
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread([] { ::raise(SIGBUS); }).join();
        },
        testing::KilledBySignal(SIGBUS), "");
    EXPECT_TRUE(std::regex_search(panics(), record_head("unnamed"))) << panics();
}

// Writes what the dialog was shown and what was revealed into files the test reads.
struct DialogProbe {
    fs::path shown;
    fs::path revealed;
    bool answer;
};

class ProbeOpener : public opener::Opener {
public:
    explicit ProbeOpener(fs::path file) : file_(std::move(file)) {}
    void reveal(const fs::path& path) override { write_file(file_, path.string()); }
    void open_url(const std::string&) override {}
    void open_path(const fs::path&) override {}

private:
    fs::path file_;
};

void install_probe(const DialogProbe& probe) {
    opener::set_current(std::make_shared<ProbeOpener>(probe.revealed));
    set_fatal_dialog([probe](const std::string& text, bool has_report) {
        write_file(probe.shown, text + "\n--has report: " + (has_report ? "yes" : "no"));
        return probe.answer;
    });
}

TEST_F(CrashDeathTest, AFatalStartUpErrorLeavesAReportAndExitsWithOne) {
    EXPECT_EXIT(fatal_boot_error("The local database failed to start.", "pg_ctl: could not start server"),
                testing::ExitedWithCode(1),
                "pelko: FATAL: The local database failed to start.\npg_ctl: could not start server\n");
    std::string report = read_file(logs_ / "boot-failure.log");
    std::regex record("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC v0\\.2\\.4 linux " +
                      std::string(build::TARGET_ARCH) +
                      "\\] The local database failed to start\\.\npg_ctl: could not start server\n\n");
    EXPECT_TRUE(std::regex_match(report, record)) << report;
}

TEST_F(CrashDeathTest, TheDialogOffersTheReportAndRevealsItOnlyWhenAsked) {
    for (bool show : {true, false}) {
        SCOPED_TRACE(show);
        DialogProbe probe{home_ / "shown", home_ / "revealed", show};
        fs::remove(probe.shown);
        fs::remove(probe.revealed);
        EXPECT_EXIT(
            {
                install_probe(probe);
                fatal_boot_error("Tavlin refused to start.", "CLOUD_URL differs");
            },
            testing::ExitedWithCode(1), "");
        auto report = logs_ / "boot-failure.log";
        EXPECT_EQ(read_file(probe.shown),
                  "Tavlin refused to start.\n\nCLOUD_URL differs\n\nA diagnostic report was "
                  "saved to:\n" +
                      report.string() + "\n--has report: yes");
        if (show) {
            EXPECT_EQ(read_file(probe.revealed), report.string());
        } else {
            EXPECT_FALSE(fs::exists(probe.revealed));
        }
    }
}

TEST_F(CrashDeathTest, WithoutALogFolderTheDialogOffersOnlyQuit) {
    write_file(home_ / "blocker", "a file where the data folder should be");
    test::ScopedEnv data("XDG_DATA_HOME", (home_ / "blocker").c_str());
    DialogProbe probe{home_ / "shown", home_ / "revealed", true};
    EXPECT_EXIT(
        {
            install_probe(probe);
            fatal_boot_error("Tavlin refused to start.", "detail");
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(probe.shown), "Tavlin refused to start.\n\ndetail\n--has report: no");
    EXPECT_FALSE(fs::exists(probe.revealed));
}

// Another crash-report service redirects the program: the variable is honoured through the gate
// only.
TEST(CrashReporting, TheDsnComesFromTheEnvironmentThroughTheGateUnlessItIsBlank) {
    struct Case {
        const char* gate;
        const char* value;
        std::string chosen;
    };
    const Case cases[] = {
        {"1", nullptr, build::BUILTIN_SENTRY_DSN},
        {"1", "   ", build::BUILTIN_SENTRY_DSN},
        {"1", "\xff\xfe", build::BUILTIN_SENTRY_DSN},
        {"1", " https://abc@o1.ingest.example/7", "https://abc@o1.ingest.example/7"},
        {nullptr, "https://abc@o1.ingest.example/7", build::BUILTIN_SENTRY_DSN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gate ? "gate open: " : "gate closed: ") + (c.value ? c.value : "(unset)"));
        test::ScopedEnv gate("PELKO_UNSAFE_ENV", c.gate);
        test::ScopedEnv dsn("TAVLIN_SENTRY_DSN", c.value);
        EXPECT_EQ(telemetry::chosen_dsn(), c.chosen);
    }
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    // This build carries no DSN of its own: without the variable crash reporting is off.
    test::ScopedEnv unset("TAVLIN_SENTRY_DSN", nullptr);
    EXPECT_FALSE(telemetry::init());
    test::ScopedEnv invalid("TAVLIN_SENTRY_DSN", "not a dsn");
    EXPECT_FALSE(telemetry::init());
}

TEST(CrashReporting, DsnsNameTheEnvelopeEndpoint) {
    struct Case {
        const char* dsn;
        const char* url;
    };
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o42.ingest.example.io/4507",
         "https://o42.ingest.example.io/api/4507/envelope/"},
        {"http://key:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
        {"https://key@example.io/sub/path/12/", "https://example.io/sub/path/api/12/envelope/"},
        {"ftp://key@example.io/1", nullptr},
        {"https://example.io/1", nullptr},
        {"https://@example.io/1", nullptr},
        {"https://key@example.io", nullptr},
        {"https://key@example.io/", nullptr},
        {"https://key@example.io:port/1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto dsn = telemetry::parse_dsn(c.dsn);
        if (c.url == nullptr) {
            EXPECT_FALSE(dsn);
        } else {
            ASSERT_TRUE(dsn);
            EXPECT_EQ(dsn->envelope_url(), c.url);
        }
    }
}

// A fake crash-reporting service that takes every envelope.
class CrashReportingTest : public CrashTest {
protected:
    CrashReportingTest() : dsn_text_("http://publickey@127.0.0.1:" + std::to_string(server_.port()) + "/42") {
        server_.on("POST", "/api/42/envelope/", test::FakeResponse::json(200, R"({"id":"x"})"));
    }

    // The envelope's three lines: its header, the item header and the event.
    std::vector<nlohmann::json> envelope(const test::RecordedRequest& request) {
        std::vector<nlohmann::json> lines;
        std::istringstream body(request.body);
        for (std::string line; std::getline(body, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    test::FakeHttp server_;
    std::string dsn_text_;
};

using CrashReportingDeathTest = CrashReportingTest;

TEST_F(CrashReportingDeathTest, APanicIsReportedBeforeItIsRecorded) {
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    test::ScopedEnv dsn("TAVLIN_SENTRY_DSN", dsn_text_.c_str());
    EXPECT_EXIT(
        {
            install_panic_hook();
            auto guard = telemetry::init();
            if (!guard) std::_Exit(3);
            std::thread([] { throw std::runtime_error("index out of range"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "");
    auto received = server_.requests("POST", "/api/42/envelope/");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(received[0].header("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_key=publickey, sentry_client=tavlin/0.2.4");
    auto lines = envelope(received[0]);
    ASSERT_EQ(lines.size(), 3u) << received[0].body;
    EXPECT_EQ(lines[0]["dsn"], dsn_text_);
    EXPECT_EQ(lines[1]["type"], "event");
    const auto& event = lines[2];
    EXPECT_EQ(lines[0]["event_id"], event["event_id"]);
    EXPECT_EQ(lines[1]["length"], lines[2].dump().size());
    EXPECT_EQ(event["release"], "tavlin@0.2.4");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["level"], "fatal");
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "std::runtime_error");
    EXPECT_EQ(exception["value"], "index out of range");
    EXPECT_EQ(exception["mechanism"]["type"], "panic");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    EXPECT_EQ(event["tags"]["thread"], "unnamed");
    // And the panic log has its record as without crash reporting.
    EXPECT_NE(panics().find("uncaught exception of type std::runtime_error: index out of range"),
              std::string::npos);
}

TEST_F(CrashReportingDeathTest, AFatalSignalIsReportedAtTheNextStart) {
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    test::ScopedEnv dsn("TAVLIN_SENTRY_DSN", dsn_text_.c_str());
    EXPECT_EXIT(
        {
            install_panic_hook();
            auto guard = telemetry::init();
            if (!guard) std::_Exit(3);
            ::raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "");
    auto folder = *telemetry::pending_dir();
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    auto parsed = telemetry::parse_dsn(dsn_text_);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(telemetry::send_pending(*parsed, folder), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
    auto received = server_.requests("POST", "/api/42/envelope/");
    ASSERT_EQ(received.size(), 1u);
    auto lines = envelope(received[0]);
    ASSERT_EQ(lines.size(), 3u) << received[0].body;
    const auto& exception = lines[2]["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGFPE");
    EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
    EXPECT_EQ(exception["value"].get<std::string>().rfind("fatal signal SIGFPE (arithmetic exception)", 0),
              0u);
    EXPECT_NE(panics().find("fatal signal SIGFPE"), std::string::npos);
}

}  // namespace
}  // namespace pelko::crash
