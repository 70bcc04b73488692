/*
 * Tests the model store in process: which file is chosen, and how downloads start, resume, fail,
 * get cancelled and clean up. A fake host serves bytes held in memory, and the fixture derives a
 * catalog entry from those bytes so that size and digest agree. A typical test plants a partial or
 * finished file, sets how the host answers, runs a download and compares the outcome text, the
 * files on disk, the Range header the host saw and the recorded events. The fixture's listener
 * collects events under a mutex, and its registry tells which downloads are running. A finished
 * file is removed before the same entry is downloaded again, because a complete one ends the
 * download without a request.
 */
#include "dictation/model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model_refusals.hpp"
#include "dictation/recording_action.hpp"
#include "net/outcome.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/tiny_whisper.hpp"
#include "util/sha256.hpp"

namespace pelko::dictation {
namespace {

namespace fs = std::filesystem;
using model::CatalogEntry;
using test::FakeResponse;
using test::RecordedRequest;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Creates the parent directory, so a test can plant files before a download has made it. The
// stream closes with the statement, so the bytes can be read right after.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A model host on 127.0.0.1 serving one file, with Range answered as told.
struct ModelHost {
    // Honour resumes at the asked offset with 206, Ignore sends the whole file with 200, and
    // Refuse answers 416.
    enum class Range { Honour, Ignore, Refuse };
    test::FakeHttp http;
    std::string content;
    Range range = Range::Honour;
    // Sends half of what was asked for and then breaks the answer off.
    bool cut_after_half = false;

    // The handler captures this object's address, so a host must stay where it was built. It reads
    // the fields at each request, which lets a test change them between downloads.
    explicit ModelHost(std::string bytes) : content(std::move(bytes)) {
        http.on("GET", "/files/m.bin", [this](const RecordedRequest& request) { return answer(request); });
        http.on("GET", "/moved", [](const RecordedRequest&) {
            FakeResponse moved = FakeResponse::json(302, "");
            moved.headers = {{"Location", "/files/m.bin"}};
            return moved;
        });
    }
    FakeResponse answer(const RecordedRequest& request) {
        std::size_t from = 0;
        std::optional<std::string> asked = request.header("range");
        // A request without a range is still served in this mode.
        if (asked && range == Range::Refuse) return FakeResponse::json(416, "");
        // For "bytes=1000000-" the text after the first six characters is "1000000-", which stoul
        // reads as 1000000. When the range is ignored, the offset stays 0 and the status 200.
        if (asked && range == Range::Honour) from = std::stoul(asked->substr(6));
        FakeResponse response;
        response.status = from > 0 ? 206 : 200;
        response.content_type = "application/octet-stream";
        std::string body = content.substr(from);
        if (cut_after_half) {
            // Half of the remaining body, not of the file: after a resume at 1000, that is (size -
            // 1000) / 2 bytes.
            response.chunks = {body.substr(0, body.size() / 2)};
            response.cut = true;
        } else {
            for (std::size_t at = 0; at < body.size(); at += 65536)
                response.chunks.push_back(body.substr(at, 65536));
        }
        return response;
    }
    std::string url(const std::string& path = "/files/m.bin") const { return http.base_url() + path; }
};

// Gives 0, 138, 25 and so on, repeating after 251 bytes, so most shifts in position change the
// content. It is no model the engine could run and serves the tests whose downloads are not meant
// to finish.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
}

// The tiny model's bytes with its text context set to 8: a header the file check refuses.
std::string with_text_context_8(std::string bytes) {
    // The argument is a copy, so the cached tiny model stays intact. Four bytes change and the
    // length does not.
    const std::int32_t context = 8;
    std::memcpy(bytes.data() + 24, &context, sizeof context);
    return bytes;
}

// GoogleTest builds a new fixture for each test, so events, registry and cached bytes start empty
// each time.
class ModelStore : public ::testing::Test {
protected:
    void SetUp() override {
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            // A test may download on a second thread, so the event list is read and written under
            // this lock.
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
        });
    }
    // A model the file check passes, as a download must bring one.
    const std::string& tiny_model() {
        // Written once per test and then kept; later calls return the same string.
        if (tiny_bytes.empty()) {
            test::write_tiny_whisper(world.home() / "tiny.gguf");
            tiny_bytes = test::read_file(world.home() / "tiny.gguf");
        }
        return tiny_bytes;
    }
    // Keeps the id, name and filename of whisper-tiny and replaces address, size and digest. Size
    // and digest are taken at the time of the call, so the host's content must be set before it.
    CatalogEntry entry_for(const ModelHost& host, const std::string& path = "/files/m.bin") {
        CatalogEntry entry = *model::find_entry("whisper-tiny");
        entry.url = host.url(path);
        entry.size_bytes = host.content.size();
        entry.sha256 = sha256::hex_digest(host.content);
        return entry;
    }
    fs::path final_path(const CatalogEntry& entry) const { return models_dir() / entry.filename; }
    fs::path part_path(const CatalogEntry& entry) const { return models_dir() / (entry.filename + ".part"); }
    // Turns the outcome into text that a test can compare. An exception of another type is not
    // caught here and fails the test.
    std::string download(const CatalogEntry& entry) {
        try {
            model::download_model(app, registry, entry);
        } catch (const Error& e) {
            return e.message();
        }
        return "ok";
    }
    // Returns a copy in order of arrival, so the caller can inspect it without holding the lock.
    std::vector<nlohmann::ordered_json> progress() {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::ordered_json> seen;
        for (const auto& [event, payload] : events)
            if (event == model::MODEL_PROGRESS) seen.push_back(payload);
        return seen;
    }
    std::size_t changed() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [](const auto& e) { return e.first == model::MODELS_CHANGED; }));
    }

    // Declared first, so it is built before the App and destroyed after it.
    test::CloudWorld world;
    App app;
    // Shared by the downloads of a test; this is how a second download of the same model is
    // noticed.
    model::DownloadRegistry registry;
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::string tiny_bytes;
};

TEST_F(ModelStore, TheCatalogKeepsItsFourModelsInOrder) {
    std::vector<std::string> ids;
    for (const CatalogEntry& entry : model::catalog()) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"whisper-tiny", "whisper-small", "whisper-medium",
                                             "whisper-large-v3-turbo"}));
    EXPECT_EQ(model::find_entry("whisper-small")->filename, "whisper-small-Q8_0.gguf");
    EXPECT_TRUE(model::find_entry("whisper-small")->is_default);
    // An unknown id gives a null pointer, not an exception.
    EXPECT_EQ(model::find_entry("nope"), nullptr);
}

TEST_F(ModelStore, TheCurrentModelFileFollowsTheSettingsOrTheFirstGgufByNameTheEngineMayRun) {
    const fs::path dir = world.home() / "models";
    settings::DictationSettings settings;
    // With no file there yet, the answer is empty rather than an error.
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), std::nullopt);
    write(dir / "b.gguf", tiny_model());
    write(dir / "A.GGUF", tiny_model());
    write(dir / "0.gguf.part", tiny_model());
    write(dir / "notes.txt", "n");
    // "0.gguf.part" would come first by name, but its ending rules it out. "A.GGUF" counts
    // although its ending is in capitals.
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), dir / "A.GGUF");

    // Without a choice, a file the check refuses or the engine failed on is passed over.
    write(dir / "0-cut.gguf", tiny_model().substr(0, 1000));
    write(dir / "1-context.gguf", with_text_context_8(tiny_model()));
    write(dir / "2-failed.gguf", tiny_model());
    model::refuse(dir / "2-failed.gguf", "the speech engine stopped while loading 2-failed.gguf: aborted");
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), dir / "A.GGUF");
    // A failed file that is replaced is tried again.
    write(dir / "copy", tiny_model());
    // The rename puts a different file under the refused name. The refusal belongs to the file and
    // not to its path, so the name is tried again and wins over "A.GGUF".
    fs::rename(dir / "copy", dir / "2-failed.gguf");
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), dir / "2-failed.gguf");
    // With no other file, the first is still answered, so that its load names its cause.
    for (const char* name : {"2-failed.gguf", "A.GGUF", "b.gguf"}) fs::remove(dir / name);
    // What remains is the cut file and the one with the short context, both unfit.
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), dir / "0-cut.gguf");
    EXPECT_EQ(model::unfit_model(dir / "1-context.gguf")->kind, model::UnfitModel::Kind::Faulty);

    settings.model_id = "whisper-small";
    // The two unfit files are still in the directory, yet a chosen model does not fall back to
    // another file.
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), std::nullopt) << "chosen but missing";
    // Five bytes are enough for the path to be resolved, as the chosen file's content is not
    // judged there. Whether it counts as downloaded does depend on its length.
    write(dir / "whisper-small-Q8_0.gguf", "short");
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), dir / "whisper-small-Q8_0.gguf");
    EXPECT_FALSE(model::is_downloaded_in(*model::find_entry("whisper-small"), dir)) << "wrong length";
    settings.model_id = "whisper-huge";
    EXPECT_EQ(model::resolve_model_path_in(dir, settings), std::nullopt);
}

TEST_F(ModelStore, DownloadsVerifiesAndMovesTheFileIntoPlace) {
    ModelHost host(tiny_model());
    const CatalogEntry entry = entry_for(host);
    const std::size_t size = host.content.size();
    EXPECT_EQ(download(entry), "ok");
    EXPECT_EQ(read_all(final_path(entry)), host.content);
    EXPECT_FALSE(fs::exists(part_path(entry)));
    // With no partial file there is nothing to resume, so the request carries no range.
    EXPECT_FALSE(host.http.requests("GET", "/files/m.bin")[0].header("range").has_value());
    const auto seen = progress();
    ASSERT_GE(seen.size(), 2u);
    // The payloads keep their key order, so comparing the dumps fixes the order of the fields too.
    EXPECT_EQ(seen.front().dump(),
              fmt::format(R"({{"model_id":"whisper-tiny","downloaded":0,"total":{}}})", size));
    EXPECT_EQ(seen.back().dump(),
              fmt::format(R"({{"model_id":"whisper-tiny","downloaded":{},"total":{}}})", size, size));
    EXPECT_EQ(changed(), 1u);
    EXPECT_FALSE(registry.is_downloading(entry.id));

    // Complete already: no request, only the list event.
    host.http.clear_requests();
    EXPECT_EQ(download(entry), "ok");
    // A finished file of the right size that passes the check is accepted as it stands.
    EXPECT_EQ(host.http.requests().size(), 0u);
    EXPECT_EQ(changed(), 2u);
}

TEST_F(ModelStore, ProgressIsAnnouncedAtMostEveryTenthOfASecond) {
    ModelHost host(tiny_model());
    const CatalogEntry entry = entry_for(host);
    // Rounds up, so there are at most 40 pieces: 100 bytes would give 139 / 40 = 3 per piece and
    // 34 pieces.
    const std::size_t chunk = (host.content.size() + 39) / 40;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Works beside the fixture's own listener and notes when each progress event arrives.
    app.listen([&](const std::string& event, const nlohmann::ordered_json&) {
        std::lock_guard lock(mutex);
        if (event == model::MODEL_PROGRESS) times.push_back(std::chrono::steady_clock::now());
    });
    // Takes the place of the host's usual answer, so that the pace of the pieces is known.
    host.http.on("GET", "/files/m.bin", [&](const RecordedRequest&) {
        FakeResponse response;
        response.content_type = "application/octet-stream";
        for (std::size_t at = 0; at < host.content.size(); at += chunk)
            response.chunks.push_back(host.content.substr(at, chunk));
        response.chunk_delay = std::chrono::milliseconds(15);
        return response;
    });
    EXPECT_EQ(download(entry), "ok");
    std::lock_guard lock(mutex);
    ASSERT_GE(times.size(), 4u);
    // The first and the verified end stand outside the limit; the ones between keep 100 ms apart.
    for (std::size_t i = 2; i + 1 < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(100)) << i;
    // Forty pieces at 15 ms take about 600 ms, room for 6 spaced events. With the two free ones
    // and one to spare, the bound is 9.
    EXPECT_LE(times.size(), 2u + (40u * 15u) / 100u + 1u);
}

TEST_F(ModelStore, ResumesAPartialFileAndStartsOverWhenTheHostIgnoresTheRange) {
    ModelHost host(tiny_model());
    const CatalogEntry entry = entry_for(host);
    write(part_path(entry), host.content.substr(0, 1000000));
    EXPECT_EQ(download(entry), "ok");
    EXPECT_EQ(host.http.requests("GET", "/files/m.bin")[0].header("range"), "bytes=1000000-");
    // The first event already counts the bytes found on disk.
    EXPECT_EQ(progress().front()["downloaded"], 1000000);
    EXPECT_EQ(read_all(final_path(entry)), host.content);

    // A finished file would end the next download without a request.
    fs::remove(final_path(entry));
    host.http.clear_requests();
    // The host now sends the whole file from byte 0. Added to the 500000 bytes kept, it would be
    // too long and wrong, so equal content shows that the old part was dropped.
    host.range = ModelHost::Range::Ignore;
    write(part_path(entry), host.content.substr(0, 500000));
    EXPECT_EQ(download(entry), "ok");
    EXPECT_EQ(host.http.requests("GET", "/files/m.bin")[0].header("range"), "bytes=500000-");
    EXPECT_EQ(read_all(final_path(entry)), host.content);

    // Partial files of no use are removed and the download starts at byte 0.
    for (const std::string& kept : {std::string(), host.content}) {
        fs::remove(final_path(entry));
        host.http.clear_requests();
        // An empty part has nothing to continue from, and one of full length leaves no byte to ask
        // for. The missing range shows that neither was used to resume.
        write(part_path(entry), kept);
        EXPECT_EQ(download(entry), "ok");
        EXPECT_FALSE(host.http.requests("GET", "/files/m.bin")[0].header("range").has_value()) << kept.size();
    }
}

TEST_F(ModelStore, FailuresKeepOrRemoveThePartialFileAsTheirKindSays) {
    ModelHost host(tiny_model());
    CatalogEntry entry = entry_for(host);
    const std::size_t size = host.content.size();
    // The resume starts at 1000 and half of the rest arrives. For a file of 2001000 bytes that
    // would be 1000 + 1000000 = 1001000.
    const std::size_t broke_at = 1000 + (size - 1000) / 2;

    write(part_path(entry), host.content.substr(0, 1000));
    host.range = ModelHost::Range::Refuse;
    EXPECT_EQ(download(entry), "download of whisper-tiny failed: HTTP 416 Range Not Satisfiable");
    // A refused range does not cost the bytes already there.
    EXPECT_EQ(fs::file_size(part_path(entry)), 1000u);

    host.range = ModelHost::Range::Honour;
    host.cut_after_half = true;
    EXPECT_EQ(download(entry),
              fmt::format("download stream for whisper-tiny broke at {} of {} bytes; the partial "
                          "file is kept for a retry",
                          broke_at, size));
    EXPECT_EQ(fs::file_size(part_path(entry)), broke_at) << "what arrived is kept";
    host.cut_after_half = false;
    // Continues from the place of the break, as the host now sends the whole remainder.
    EXPECT_EQ(download(entry), "ok") << "the next download resumes";
    EXPECT_EQ(read_all(final_path(entry)), host.content);

    fs::remove(final_path(entry));
    // Has the form of a digest but does not match the file. Size and content are right, so the
    // comparison of digests is what fails.
    entry.sha256 = std::string(64, 'a');
    EXPECT_EQ(
        download(entry),
        "Download verification failed for Whisper Tiny: the file is corrupt and was removed. Please retry.");
    EXPECT_FALSE(fs::exists(part_path(entry)));
    EXPECT_FALSE(fs::exists(final_path(entry)));

    // Stands for a host that refuses the connection: a loopback port where no server is expected.
    entry.url = "http://127.0.0.1:1/none";
    EXPECT_EQ(download(entry),
              "download request for whisper-tiny failed: the model host could not be reached");
    EXPECT_FALSE(registry.is_downloading(entry.id));
    // The five are the refused range, the broken stream, the success, the wrong digest and the
    // unreachable host.
    EXPECT_EQ(changed(), 5u) << "every ending lists the models again";
}

TEST_F(ModelStore, AFileTheEngineCannotRunIsNoDownload) {
    // The host's file is the one the catalog names, digest and all, but the check refuses it.
    ModelHost host(with_text_context_8(tiny_model()));
    const CatalogEntry refused = entry_for(host);
    // Size and digest both match here, so neither of them can be the reason for the refusal.
    EXPECT_EQ(download(refused),
              "download of whisper-tiny refused: the speech engine cannot run it: the header gives a text "
              "context of 8, where the speech engine takes 10 to 448; the file was removed");
    EXPECT_FALSE(fs::exists(final_path(refused)));
    EXPECT_FALSE(fs::exists(part_path(refused)));
    EXPECT_FALSE(registry.is_downloading(refused.id));

    // A file of the model's size there already that the engine cannot run is downloaded over.
    host.content = tiny_model();
    const CatalogEntry good = entry_for(host);
    // Zeros of exactly the right length: a check of the size alone would accept them and skip the
    // download.
    write(final_path(good), std::string(host.content.size(), '\0'));
    EXPECT_EQ(download(good), "ok");
    // One request for the refused file and one for the good one.
    EXPECT_EQ(host.http.count("GET", "/files/m.bin"), 2u);
    EXPECT_EQ(read_all(final_path(good)), host.content);
}

TEST_F(ModelStore, TheBodyIsBoundByTheCatalogSizeTheAnnouncedLengthAndAStall) {
    // The pattern would not pass as a model, which does not matter here because each case ends
    // before a file is complete.
    ModelHost host(pattern(300000));
    const CatalogEntry entry = entry_for(host);
    const std::string& content = host.content;
    const auto binary = [] {
        FakeResponse response;
        response.content_type = "application/octet-stream";
        return response;
    };
    // One row per way a host can misbehave: the state before, the answer, the expected message and
    // the state after.
    struct Case {
        const char* name;
        // What the partial file holds before the download.
        std::size_t kept;
        std::function<FakeResponse(const RecordedRequest&)> answer;
        std::string message;
        // What the partial file holds after it; none when it is removed.
        std::optional<std::size_t> left;
    };
    const std::vector<Case> cases = {
        {"a host that keeps sending", 0,
         [&](const RecordedRequest&) {
             FakeResponse response = binary();
             // Never ends by itself. At 65536 bytes a piece, the fifth brings the total to 327680
             // and passes the 300000 allowed.
             response.stream = [] { return std::optional<std::string>(std::string(65536, 'x')); };
             return response;
         },
         "download of whisper-tiny refused: the model host sent more than the catalog's 300000 bytes, so the "
         "partial file was removed",
         std::nullopt},
        {"a resumed answer that goes on past the size", 100000,
         [&](const RecordedRequest&) {
             FakeResponse response = binary();
             response.status = 206;
             // The 100000 bytes kept and the 200000 of the first piece make 300000, so the limit
             // is passed by the second piece. It has to count what was on disk, not just this
             // answer.
             response.chunks = {content.substr(100000), std::string(1000, 'x')};
             return response;
         },
         "download of whisper-tiny refused: the model host sent more than the catalog's 300000 bytes, so the "
         "partial file was removed",
         std::nullopt},
        {"a length announced past the size", 0,
         [&](const RecordedRequest&) {
             FakeResponse response = binary();
             // The body is one byte too long and its length is announced up front, so the download
             // can be refused on the announcement.
             response.body = content + "x";
             return response;
         },
         "download of whisper-tiny refused: the model host announced 300001 bytes where 300000 of the "
         "catalog's "
         "300000 are missing",
         std::nullopt},
        {"a host that stops sending", 0,
         [&](const RecordedRequest&) {
             FakeResponse response = binary();
             response.chunks = {content.substr(0, 100000), content.substr(100000)};
             // Far longer than the one second allowed below, so the pause is taken for a stall.
             // The first 100000 bytes are kept.
             response.chunk_delay = std::chrono::seconds(20);
             return response;
         },
         "download of whisper-tiny stalled at 100000 of 300000 bytes: the model host sent nothing for 1 s; "
         "the "
         "partial file is kept for a retry",
         100000},
        {"a host that never answers", 0,
         [&](const RecordedRequest&) {
             FakeResponse response = binary();
             response.body = content;
             // Holds back the whole answer, so the wait for a first response runs out rather than
             // a wait within the body.
             response.delay = std::chrono::seconds(20);
             return response;
         },
         "download request for whisper-tiny failed: the model host did not answer within 1 s", std::nullopt},
        {"a redirect loop", 0,
         [&](const RecordedRequest&) {
             FakeResponse response = FakeResponse::json(302, "");
             response.headers = {{"Location", "/files/m.bin"}};
             return response;
         },
         "download request for whisper-tiny failed: too many redirects (more than 10)", std::nullopt},
        {"a rate limit with its reason", 0,
         [&](const RecordedRequest&) {
             FakeResponse response = FakeResponse::json(429, R"({"error":"slow down"})");
             // The header has to reach the caller as a wait of 120 seconds, while the text from
             // the JSON body ends up in the message.
             response.headers = {{"Retry-After", "120"}};
             return response;
         },
         "download of whisper-tiny failed: HTTP 429 Too Many Requests: slow down", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one entry, so a part left by one would turn the next into a resume.
        model::delete_model_files(entry);
        if (c.kept > 0) write(part_path(entry), content.substr(0, c.kept));
        host.http.on("GET", "/files/m.bin", c.answer);
        try {
            // One second of silence is the limit here, which keeps the two waiting cases short.
            model::download_model(app, registry, entry, std::chrono::seconds(1));
            // Reached when nothing was thrown. An exception of another type leaves the loop and
            // fails the test.
            ADD_FAILURE() << "downloaded";
        } catch (const http_client::RequestFailed& e) {
            EXPECT_EQ(e.message(), c.message);
            if (std::string_view(c.name).starts_with("a rate limit")) {
                EXPECT_EQ(e.retry_after(), std::chrono::seconds(120));
            }
        }
        std::error_code error;
        // With an error code a missing file gives false instead of an exception.
        const bool kept = fs::is_regular_file(part_path(entry), error);
        EXPECT_EQ(kept, c.left.has_value());
        if (kept && c.left) {
            EXPECT_EQ(fs::file_size(part_path(entry)), *c.left);
        }
        EXPECT_FALSE(fs::exists(final_path(entry)));
        EXPECT_FALSE(registry.is_downloading(entry.id));
    }
}

TEST_F(ModelStore, FollowsARedirectAndTheGateMovesTheCatalogHost) {
    ModelHost host(tiny_model());
    EXPECT_EQ(download(entry_for(host, "/moved")), "ok");
    // Otherwise the second download would find the finished file and send no request.
    fs::remove(final_path(entry_for(host)));

    // The catalog's own address, sent to the fake host through the configuration gate.
    CatalogEntry entry = *model::find_entry("whisper-tiny");
    entry.size_bytes = host.content.size();
    entry.sha256 = sha256::hex_digest(host.content);
    // Takes the last part of the address with its slash, as "/m.bin" from "/files/m.bin". The
    // handler sits at this short path because the gate replaces everything before it.
    const std::string file = entry.url.substr(entry.url.rfind('/'));
    host.http.on("GET", file, [&](const RecordedRequest& request) { return host.answer(request); });
    // Holds until the end of the test, so it covers the download below.
    test::ScopedEnv gate("DICTATION_MODEL_HOST_URL", host.http.base_url().c_str());
    EXPECT_EQ(download(entry), "ok");
    EXPECT_EQ(host.http.count("GET", file), 1u);
}

TEST_F(ModelStore, ACancelEndsARunningOrStalledDownloadAndKeepsThePart) {
    ModelHost host(pattern(200000));
    const CatalogEntry entry = entry_for(host);
    // A partial file is there, and the host holds its answer back: nothing arrives at all.
    write(part_path(entry), host.content.substr(0, 50000));
    // Shared by the handler and the test: the answer waits on it until the test releases it.
    auto gate = std::make_shared<test::AnswerGate>();
    host.http.on("GET", "/files/m.bin", [&](const RecordedRequest&) {
        FakeResponse response = FakeResponse::json(206, host.content.substr(50000));
        response.held = gate;
        return response;
    });
    EXPECT_FALSE(registry.cancel(entry.id)) << "nothing runs";
    // Written by the second thread and read after the join, so it needs no lock.
    std::string outcome;
    std::thread running([&] { outcome = download(entry); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The request's arrival proves that the download is under way and now waits for the host. The
    // deadline keeps a failure from hanging the test.
    while (host.http.count("GET", "/files/m.bin") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(registry.is_downloading(entry.id));
    // A second download of the same model is refused and leaves the first alone.
    EXPECT_EQ(download(entry), "Whisper Tiny is already downloading");
    EXPECT_TRUE(registry.cancel(entry.id));
    // Joined before the gate opens, which shows that the cancel ended the download and not a late
    // answer. In the other order the host's bytes could arrive first.
    running.join();
    gate->release();
    EXPECT_EQ(outcome, "Download cancelled");
    // Neither the refused second download nor the cancel has touched the bytes planted at the
    // start.
    EXPECT_EQ(fs::file_size(part_path(entry)), 50000u);
    EXPECT_FALSE(registry.is_downloading(entry.id));
}

TEST_F(ModelStore, DeletingRemovesBothFilesAndSkipsMissingOnes) {
    const CatalogEntry& entry = *model::find_entry("whisper-small");
    // Neither file exists yet, and deleting is still no error.
    EXPECT_NO_THROW(model::delete_model_files(entry));
    write(models_dir() / entry.filename, "m");
    write(models_dir() / (entry.filename + ".part"), "p");
    // The finished file and the partial one go together, so a later download cannot resume from a
    // deleted model.
    model::delete_model_files(entry);
    EXPECT_FALSE(fs::exists(models_dir() / entry.filename));
    EXPECT_FALSE(fs::exists(models_dir() / (entry.filename + ".part")));
}

}  // namespace
}  // namespace pelko::dictation
