#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/lib.hpp"
#include "build_config.hpp"
#include "core/app.hpp"
#include "core/diagnostics.hpp"
#include "core/opener.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/log.hpp"

namespace pelko::diagnostics {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

std::string header(const fs::path& log_dir) {
    return std::string("Tavlin diagnostics\n") + "app version : 0.2.4\n" + "os          : linux " +
           build::TARGET_ARCH + "\n" + "cloud       : " + build::BUILTIN_CLOUD_URL + "\n" +
           "log dir     : " + log_dir.string() + "\n" + "----- logs -----\n";
}

// Remembers what it was asked to reveal instead of asking a file manager.
class RecordingOpener : public opener::Opener {
public:
    void reveal(const fs::path& path) override { revealed.push_back(path); }
    void open_url(const std::string&) override {}
    void open_path(const fs::path&) override {}
    std::vector<fs::path> revealed;
};

// A private home: the log directory under XDG_STATE_HOME, the crash logs under
// XDG_DATA_HOME, the configuration gate closed.
class DiagnosticsReportTest : public ::testing::Test {
protected:
    DiagnosticsReportTest()
        : home_(test::temp_dir("dr")),
          state_("XDG_STATE_HOME", (home_ / "s").c_str()),
          data_("XDG_DATA_HOME", (home_ / "d").c_str()),
          gate_("PELKO_UNSAFE_ENV", nullptr),
          log_dir_(home_ / "s" / "ai.pelko.desktop" / "logs"),
          crash_dir_(home_ / "d" / "ai.pelko.desktop" / "logs") {
        opener_ = std::make_shared<RecordingOpener>();
        opener::set_current(opener_);
    }
    ~DiagnosticsReportTest() override { opener::set_current(std::make_shared<opener::HeadlessOpener>()); }

    fs::path home_;
    test::ScopedEnv state_;
    test::ScopedEnv data_;
    test::ScopedEnv gate_;
    fs::path log_dir_;
    fs::path crash_dir_;
    std::shared_ptr<RecordingOpener> opener_;
};

TEST_F(DiagnosticsReportTest, WithoutLogFilesTheReportEndsWithTheSeparator) {
    EXPECT_EQ(report_text(log_dir_, crash_dir_), header(log_dir_));
    EXPECT_EQ(report_text(log_dir_, std::nullopt), header(log_dir_));
}

TEST_F(DiagnosticsReportTest, EveryLogFileOfBothFoldersIsIncludedInPathOrder) {
    write_file(log_dir_ / "tavlin.log", "[INFO] started\n");
    write_file(log_dir_ / "tavlin-diagnostics.txt", "an older report\n");
    write_file(log_dir_ / "notes.txt", "not a log\n");
    write_file(crash_dir_ / "panics.log", "[panic one]\n");
    write_file(crash_dir_ / "panics.log.1", "[panic zero]\n");
    write_file(crash_dir_ / "panics.log.2", "too old\n");
    write_file(crash_dir_ / "panics.log.10", "too old\n");
    write_file(crash_dir_ / "boot-failure.log", "[boot] failed\n\n");
    write_file(crash_dir_ / "binary.log", std::string("ok \xff\xfe bytes"));
    write_file(crash_dir_ / "panics.log.1.txt", "not a log\n");

    // The data folder (…/d/…) sorts before the state folder (…/s/…).
    std::string expected = header(log_dir_) +
                           "\n### binary.log\n(could not read: stream did not contain valid UTF-8)\n" +
                           "\n### boot-failure.log\n[boot] failed\n\n" + "\n### panics.log\n[panic one]\n" +
                           "\n### panics.log.1\n[panic zero]\n" + "\n### tavlin.log\n[INFO] started\n";
    EXPECT_EQ(report_text(log_dir_, crash_dir_), expected);
}

TEST_F(DiagnosticsReportTest, AFolderThatCannotBeListedContributesNothing) {
    write_file(log_dir_ / "tavlin.log", "kept\n");
    EXPECT_EQ(report_text(log_dir_, home_ / "missing"), header(log_dir_) + "\n### tavlin.log\nkept\n");
}

TEST_F(DiagnosticsReportTest, TheCloudLineShowsTheOverrideOnlyWhileTheGateIsOpen) {
    test::ScopedEnv cloud("CLOUD_URL", "  http://127.0.0.1:9/api  ");
    EXPECT_NE(report_text(log_dir_, std::nullopt)
                  .find(std::string("cloud       : ") + build::BUILTIN_CLOUD_URL + "\n"),
              std::string::npos);
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    EXPECT_NE(report_text(log_dir_, std::nullopt).find("cloud       : http://127.0.0.1:9/api\n"),
              std::string::npos);
}

TEST_F(DiagnosticsReportTest, ExportWritesTheReportRevealsItAndReplacesItTheNextTime) {
    App app;
    write_file(log_dir_ / "tavlin.log", "first\n");
    std::string first = export_diagnostics(app);
    EXPECT_EQ(first, (log_dir_ / "tavlin-diagnostics.txt").string());
    EXPECT_EQ(read_file(first), header(log_dir_) + "\n### tavlin.log\nfirst\n");

    write_file(log_dir_ / "tavlin.log", "second\n");
    std::string again = export_diagnostics(app);
    EXPECT_EQ(again, first);
    // The earlier report is replaced, and a report never includes itself.
    EXPECT_EQ(read_file(again), header(log_dir_) + "\n### tavlin.log\nsecond\n");
    EXPECT_EQ(opener_->revealed, (std::vector<fs::path>{first, first}));
    // The crash log folder is created on the way.
    EXPECT_TRUE(fs::is_directory(crash_dir_));
}

TEST_F(DiagnosticsReportTest, ARevealThatFailsStillAnswersThePath) {
    opener::set_current(std::make_shared<opener::HeadlessOpener>());
    App app;
    EXPECT_EQ(export_diagnostics(app), (log_dir_ / "tavlin-diagnostics.txt").string());
}

TEST_F(DiagnosticsReportTest, AReportThatCannotBeWrittenFailsTheExport) {
    write_file(home_ / "blocker", "a file where the state folder should be");
    test::ScopedEnv state("XDG_STATE_HOME", (home_ / "blocker").c_str());
    App app;
    try {
        export_diagnostics(app);
        FAIL() << "the export succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind("write failed: ", 0), 0u) << e.message();
    }
}

TEST_F(DiagnosticsReportTest, TheCommandAnswersTheReportsPath) {
    App app;
    ipc::Dispatcher dispatcher(app, lib::build_registry());
    std::optional<ipc::Answer> answer;
    ipc::Invocation invocation;
    invocation.command = "export_diagnostics";
    invocation.respond = [&](ipc::Answer given) { answer = std::move(given); };
    dispatcher.dispatch_or_reject(std::move(invocation));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value, (log_dir_ / "tavlin-diagnostics.txt").string());
}

TEST(LogSink, TheLogFileStartsAnewInsteadOfPassingItsCap) {
    auto dir = test::temp_dir("ls");
    log::install_file_sink(dir, 300);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) log::info("pelko_lib::sink_test", "record number {}", i);
    log::info("pelko_lib::db::client", "below the client's level");
    std::string printed = testing::internal::GetCapturedStdout();
    std::string file = read_file(dir / "tavlin.log");
    // Standard output has every record; the file only what fits since it began anew.
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(printed.find("[pelko_lib::sink_test][INFO] record number " + std::to_string(i) + "\n"),
                  std::string::npos);
    }
    EXPECT_LE(file.size(), 300u);
    EXPECT_NE(file.find("record number 9\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("record number 0\n"), std::string::npos) << file;
    EXPECT_EQ(printed.find("below the client's level"), std::string::npos);
    // No older generation is kept beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    log::install_file_sink(test::temp_dir("ls"));
}

}  // namespace
}  // namespace pelko::diagnostics
