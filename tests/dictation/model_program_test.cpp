/*
 * Runs the real program as a child process and drives it with IPC commands, while a fake HTTP host
 * in the test plays the model host. Two environment variables point the program at a one-model
 * catalog on disk and at that host. The first test kills the program in the middle of a download,
 * restarts it on the same home and follows the model from resume to deletion. The second keeps one
 * program running through two failed downloads and a broken file to a good one. Test and request
 * handler share an atomic that picks the host's behaviour, so it has to be set before the command
 * that causes the request.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"
#include "support/tiny_whisper.hpp"
#include "util/sha256.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* PROGRESS = "dictation://model-progress";
constexpr const char* MODELS_CHANGED = "dictation://models-changed";
// The built-in model host of the catalog; the gate sends its addresses to the fake.
constexpr const char* BUILTIN_HOST = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// A model the file check passes, as a download must bring one.
std::string model_bytes(const fs::path& dir) {
    // The file exists only to be read back. Its bytes are what the fake host serves and also the
    // source of the catalog's size and digest.
    fs::create_directories(dir);
    test::write_tiny_whisper(dir / "served.gguf");
    return test::read_file(dir / "served.gguf");
}

// A catalog of one test model, served from the catalog's own host address.
fs::path write_catalog(const fs::path& dir, const std::string& content) {
    fs::create_directories(dir);
    // Size and digest are taken from the served content, so a complete download matches its entry.
    // The address keeps the built-in host, which means a download reaches the fake only if the
    // program applies the host override.
    const Json catalog = {{"catalog_version", 1},
                          {"models",
                           {{{"id", "test-model"},
                             {"name", "Test Model"},
                             {"description", "A model the test serves"},
                             {"filename", "test-model.gguf"},
                             {"quant", "Q8_0"},
                             {"url", std::string(BUILTIN_HOST) + "/ggml-test.bin"},
                             {"size_bytes", content.size()},
                             {"sha256", sha256::hex_digest(content)},
                             {"default", true},
                             {"speed_score", 50},
                             {"accuracy_score", 50}}}}};
    const fs::path path = dir / "catalog.json";
    // The temporary stream closes at the end of this statement, so the catalog is fully on disk
    // before a program is given its path.
    std::ofstream(path) << catalog.dump();
    return path;
}

// The steps build on each other: list, partial download, hard kill, restart, resume, choose,
// delete. The partial file left by the first program is the input of the second.
TEST(ModelProgram, ModelsAreListedDownloadedChosenAndDeletedOverTavlinIpc) {
    // The process id keeps test runs at the same time out of each other's directory.
    const fs::path work = fs::temp_directory_path() / ("model-program-" + std::to_string(::getpid()));
    const std::string content = model_bytes(work);
    test::FakeHttp host;
    std::atomic<bool> slow{true};
    host.on("GET", "/ggml-test.bin", [&](const test::RecordedRequest& request) {
        std::size_t from = 0;
        // Skips the six characters of "bytes=". For "bytes=1048576-" the rest is "1048576-", and
        // stoul stops at the dash and gives 1048576.
        if (auto range = request.header("range")) from = std::stoul(range->substr(6));
        test::FakeResponse response;
        response.status = from > 0 ? 206 : 200;
        response.content_type = "application/octet-stream";
        const std::string body = content.substr(from);
        if (slow) {
            // The first megabyte, then a long pause in which the program is killed.
            response.chunks = {body.substr(0, 1024 * 1024), body.substr(1024 * 1024)};
            // The pause must outlast the polling below, which has to see the partial file at
            // exactly one megabyte before the second piece is sent.
            response.chunk_delay = std::chrono::seconds(20);
        } else {
            // Sent in chunks: a plain body would be cut to the Range once more by the server.
            response.chunks = {body};
        }
        return response;
    });
    const fs::path catalog = write_catalog(work, content);
    test::Program::Options options;
    options.env = {{"DICTATION_MODEL_CATALOG", catalog.string()},
                   {"DICTATION_MODEL_HOST_URL", host.base_url()}};

    // Both paths are needed after the first program object is gone, so they live outside its
    // block.
    fs::path home;
    fs::path part;
    {
        test::Program program(options);
        ASSERT_TRUE(program.wait_ready()) << program.err();
        home = program.home();
        part = program.app_data() / "dictation" / "models" / "test-model.gguf.part";
        const test::IpcAnswer listed = test::tavlin_ipc(program, "dictation_list_models");
        ASSERT_TRUE(listed.ok) << listed.value.dump();
        // Comparing the whole dump also catches a field that is added or missing. The expected
        // text is parsed and dumped again so that spacing cannot differ; its doubled braces are
        // escapes for fmt.
        EXPECT_EQ(
            listed.value.dump(),
            Json::parse(
                fmt::format(R"([{{"id":"test-model","name":"Test Model","description":"A model the test )"
                            R"(serves","quant":"Q8_0","size_bytes":{},"default":true,"speed_score":50,)"
                            R"("accuracy_score":50,"downloaded":false,"active":false,"downloading":false,)"
                            R"("download_failure":null}}])",
                            content.size()))
                .dump());
        // Killed hard while the download waits for its second piece: the first stays in ".part".
        std::thread download([&] {
            // This call blocks while the download runs, so it has its own thread. Its answer is
            // not checked, because the program dies before it can give a good one.
            test::tavlin_ipc(program, "dictation_download_model", {{"modelId", "test-model"}});
        });
        ASSERT_TRUE(test::eventually([&] { return fs::exists(part) && fs::file_size(part) == 1024 * 1024; },
                                     std::chrono::seconds(60)));
        ::kill(program.pid(), SIGKILL);
        program.terminate();
        // The thread uses the program by reference and must end before the block destroys it.
        download.join();
    }
    // What had arrived is still in the file after SIGKILL, which gives a process no chance to
    // flush or clean up.
    ASSERT_EQ(fs::file_size(part), 1024u * 1024u);

    slow = false;
    // Drops the first program's request, so that index 0 below is the request of the restarted
    // one.
    host.clear_requests();
    // The same home is what lets the second program find the partial file.
    options.home = home;
    test::Program program(options);
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // Has to be listening before the download starts, since the first progress event is checked as
    // well as the last.
    test::EventsClient events(program.environment(), program.home() / "events.jsonl");
    // A settings change, repeated until the subscription hears one, shows the events flow.
    ASSERT_TRUE(test::eventually(
        [&] {
            test::tavlin_ipc(program, "dictation_set_settings", {{"patch", {{"sounds", false}}}});
            return !events.payloads_of("dictation://settings-changed").empty();
        },
        std::chrono::seconds(90)));
    // A cancel with no download running still answers ok.
    EXPECT_TRUE(test::tavlin_ipc(program, "dictation_cancel_download", {{"modelId", "test-model"}}).ok);

    const test::IpcAnswer downloaded =
        test::tavlin_ipc(program, "dictation_download_model", {{"modelId", "test-model"}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value.dump() << program.err();
    // The open-ended range starts at 1048576, the length of the partial file, so the first
    // megabyte is not fetched twice.
    EXPECT_EQ(host.requests("GET", "/ggml-test.bin").at(0).header("range"), "bytes=1048576-");
    EXPECT_FALSE(fs::exists(part));
    // Events reach the client apart from the command's answer, so the test polls for the change
    // event before it reads the progress list.
    ASSERT_TRUE(test::eventually([&] { return !events.payloads_of(MODELS_CHANGED).empty(); },
                                 std::chrono::seconds(30)));
    const std::vector<Json> progress = events.payloads_of(PROGRESS);
    ASSERT_FALSE(progress.empty());
    // Progress counts the bytes already on disk: a resumed download starts at 1048576, not at 0.
    EXPECT_EQ(progress.front()["downloaded"], 1024 * 1024);
    EXPECT_EQ(progress.back(),
              (Json{{"model_id", "test-model"}, {"downloaded", content.size()}, {"total", content.size()}}));

    ASSERT_TRUE(test::tavlin_ipc(program, "dictation_set_active_model", {{"modelId", "test-model"}}).ok);
    const test::IpcAnswer listed = test::tavlin_ipc(program, "dictation_list_models");
    EXPECT_EQ(listed.value[0]["downloaded"], true);
    EXPECT_EQ(listed.value[0]["active"], true);
    ASSERT_TRUE(test::tavlin_ipc(program, "dictation_delete_model", {{"modelId", "test-model"}}).ok);
    EXPECT_EQ(test::tavlin_ipc(program, "dictation_list_models").value[0]["downloaded"], false);
    // The value of a refused command is its message with a newline at the end, which the
    // comparisons in both tests include.
    EXPECT_EQ(test::tavlin_ipc(program, "dictation_delete_model", {{"modelId", "nope"}}).value,
              "Unknown dictation model 'nope'\n");
    EXPECT_EQ(program.terminate(), 0);
}

// One program meets three host behaviours in turn, and the order matters: the redirect failure is
// still listed when the broken file is planted, and the good download at the end has to clear it.
TEST(ModelProgram, AFailedDownloadIsBoundedNamedAndListedUntilARetryTakesIt) {
    const fs::path work = fs::temp_directory_path() / ("model-failure-program-" + std::to_string(::getpid()));
    const std::string content = model_bytes(work);
    test::FakeHttp host;
    std::atomic<int> behaviour{0};
    host.on("GET", "/ggml-test.bin", [&](const test::RecordedRequest&) {
        test::FakeResponse response;
        response.content_type = "application/octet-stream";
        if (behaviour == 0) {
            // A host that keeps sending past the catalog's size.
            response.stream = [] { return std::optional<std::string>(std::string(65536, 'x')); };
        } else if (behaviour == 1) {
            response = test::FakeResponse::json(302, "");
            // The address leads back to this same handler, so following it never gets anywhere.
            response.headers = {{"Location", "/ggml-test.bin"}};
        } else {
            response.chunks = {content};
        }
        return response;
    });
    const fs::path catalog = write_catalog(work, content);
    test::Program::Options options;
    options.env = {{"DICTATION_MODEL_CATALOG", catalog.string()},
                   {"DICTATION_MODEL_HOST_URL", host.base_url()}};
    test::Program program(options);
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const fs::path part = program.app_data() / "dictation" / "models" / "test-model.gguf.part";
    // Asks the program again at each call, so it shows the failure listed at that moment.
    const auto listed_failure = [&] {
        return test::tavlin_ipc(program, "dictation_list_models").value[0]["download_failure"];
    };

    // Kept without the final newline, because the list and the log carry the bare message and the
    // command's answer adds the newline.
    const std::string too_long = fmt::format(
        "download of test-model refused: the model host sent more than the catalog's {} bytes, so the "
        "partial file was removed",
        content.size());
    test::IpcAnswer answer =
        test::tavlin_ipc(program, "dictation_download_model", {{"modelId", "test-model"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, too_long + "\n");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(listed_failure(), too_long);

    behaviour = 1;
    const std::string loop = "download request for test-model failed: too many redirects (more than 10)";
    answer = test::tavlin_ipc(program, "dictation_download_model", {{"modelId", "test-model"}});
    EXPECT_EQ(answer.value, loop + "\n");
    // The newer failure has replaced the size failure in the list.
    EXPECT_EQ(listed_failure(), loop);

    // Each failure is in the program's log, as the user was told it.
    const std::string log =
        test::read_file(program.home() / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log");
    EXPECT_NE(log.find(too_long), std::string::npos);
    EXPECT_NE(log.find(loop), std::string::npos);

    // A file of the model's size that the engine cannot run (a text context of 8 leaves no room
    // for a word) is listed with its cause, cannot be chosen, and is downloaded over.
    const fs::path file = program.app_data() / "dictation" / "models" / "test-model.gguf";
    std::string short_context = content;
    const std::int32_t context = 8;
    // Overwrites bytes 24 to 27 of the header and leaves the length as it was, so a check of the
    // size alone would take this file for the complete model.
    std::memcpy(short_context.data() + 24, &context, sizeof context);
    // Written behind the back of the running program, which must notice the file without a
    // restart.
    test::write_file(file, short_context);
    const std::string cause =
        "Test Model cannot be used: the header gives a text context of 8, where the speech engine takes 10 "
        "to 448";
    Json listed = test::tavlin_ipc(program, "dictation_list_models").value[0];
    EXPECT_EQ(listed["downloaded"], false);
    EXPECT_EQ(listed["active"], false);
    EXPECT_EQ(listed["download_failure"], loop) << "the last download's failure comes first";
    answer = test::tavlin_ipc(program, "dictation_set_active_model", {{"modelId", "test-model"}});
    // The listing shows the redirect failure, so the refusal to choose the model is where the
    // file's own fault becomes visible.
    EXPECT_EQ(answer.value, cause + "\n");

    behaviour = 2;
    answer = test::tavlin_ipc(program, "dictation_download_model", {{"modelId", "test-model"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump() << program.err();
    // The planted file had the right length already; equal bytes show that it was replaced and not
    // taken as complete.
    EXPECT_EQ(test::read_file(file), content);
    listed = test::tavlin_ipc(program, "dictation_list_models").value[0];
    EXPECT_EQ(listed["downloaded"], true);
    EXPECT_TRUE(listed["download_failure"].is_null());
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
