/*
 * Drives ensure_one against a local fake release host and replaces one sound response at a time
 * with a faulty one. The fixture points the data folder and the release addresses at places of the
 * test's own. For each of the four files and each fault the loop keeps one order: clear the disk,
 * serve everything sound, break one path, install twice, install the other engine, serve
 * everything sound again, install once more. The outcome is read as text from install and as
 * folder names from installed, so messages and leftovers are both checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "engines/installs.hpp"
#include "support/env.hpp"
#include "support/fake_release.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/unicode.hpp"

// Every file of an engine release walked through the faults: the install of that engine ends with
// its reason and leaves nothing behind, the other engine installs, and the next install once the
// fault is gone takes.
namespace pelko::engines::installs_walk {
namespace {

WALKS_KIND("engine release download");

namespace fs = std::filesystem;
using test::FakeResponse;
using test::Fault;

// The members depend on their order of declaration: root has to exist before data takes its path,
// and release before env asks it for its addresses. Moving one of them up would use a member that
// is not built yet.
class InstallsFaultWalk : public ::testing::Test {
protected:
    fs::path root = test::temp_dir("inst-walk");
    test::ScopedEnv data{"XDG_DATA_HOME", (root / "d").c_str()};
    test::ScopedEnv managed{"PELKO_MANAGED_ENGINES", nullptr};
    test::FakeRelease release;
    // Held as a member so that the variables stay set for the whole test and not just while the
    // fixture is built.
    std::vector<std::unique_ptr<test::ScopedEnv>> env = test::scoped_environment(release.environment());

    fs::path engine_root(Engine engine) const {
        return root / "d" / "ai.pelko.desktop" / "engines" / std::string(name(engine));
    }
    // Whatever lies in the engine's folder is listed, not only finished versions, so a
    // half-written leftover shows up as an extra name.
    std::set<std::string> installed(Engine engine) const {
        std::set<std::string> names;
        // With an error code a missing folder gives an empty range instead of an exception, so an
        // engine that was never installed reads as the empty set.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(engine_root(engine), error))
            names.insert(entry.path().filename().string());
        return names;
    }
    // A copy left on disk would let the next install succeed without fetching anything, and the
    // fault would never be met.
    void forget_installs() {
        fs::remove_all(root / "d");
        release.http().clear_requests();
    }
    // Puts the sound response back on each path, over a fault set there before. It therefore runs
    // before a fault is set and once more to lift it.
    void serve_all() {
        release.serve_manifest(release.manifest().dump());
        release.serve_record(release.record().dump());
        release.serve_claude_binary(release.claude_binary());
        release.serve_codex_archive(release.codex_archive());
    }
};

// The error of the install, or "ok".
std::string install(Engine engine, const HttpLimits& limits) {
    try {
        ensure_one(engine, limits);
    } catch (const std::exception& e) {
        return full_message(e);
    }
    return "ok";
}

TEST_F(InstallsFaultWalk, AFaultOnOneFileOfAReleaseCostsThatEngineAloneUntilItIsGone) {
    HttpLimits limits;
    // A transfer is given up after one second below one byte per second. The three seconds handed
    // to fault_answer are longer, so a response held back that long trips this limit and the test
    // stays quick.
    limits.stall_period = std::chrono::seconds(1);
    limits.stall_bytes_per_second = 1;
    struct File {
        const char* name;
        Engine engine;
        std::string path;
        FakeResponse good;
        // A document's member of the wrong type, or with NUL in its text.
        std::function<std::string(const std::string&, bool nul)> edit;
    };
    const std::string platform(claude_platform());
    // json is used only to build a 200 response around the body; the content type is then changed
    // to that of a plain binary.
    const auto bytes = [](const std::string& body) {
        FakeResponse response = FakeResponse::json(200, body);
        response.content_type = "application/octet-stream";
        return response;
    };
    // The binary and the archive have no member to change, so one byte is added: "abc" becomes
    // "abc7", or "abc" with a NUL behind it. The NUL is built by count because a "\0" literal
    // would be read as an empty string.
    const auto appended = [](const std::string& body, bool nul) {
        return body + (nul ? std::string(1, '\0') : "7");
    };
    const File files[] = {
        {"claude manifest", Engine::ClaudeCode, release.manifest_path(),
         FakeResponse::json(200, release.manifest().dump()),
         [&](const std::string& body, bool nul) {
             nlohmann::json manifest = nlohmann::json::parse(body);
             // Only the entry of the platform the test runs on is changed, to the number 7 or to
             // the right digest with a NUL at its end.
             nlohmann::json& checksum = manifest["platforms"][platform]["checksum"];
             checksum =
                 nul ? nlohmann::json(checksum.get<std::string>() + std::string(1, '\0')) : nlohmann::json(7);
             return manifest.dump();
         }},
        {"claude binary", Engine::ClaudeCode, release.claude_binary_path(), bytes(release.claude_binary()),
         appended},
        {"codex record", Engine::Codex, release.record_path(),
         FakeResponse::json(200, release.record().dump()),
         [](const std::string& body, bool nul) {
             nlohmann::json record = nlohmann::json::parse(body);
             // All assets are changed, so the install meets the fault whichever of them it picks.
             for (nlohmann::json& asset : record["assets"])
                 asset["digest"] =
                     nul ? nlohmann::json(asset["digest"].get<std::string>() + std::string(1, '\0'))
                         : nlohmann::json(7);
             return record.dump();
         }},
        {"codex archive", Engine::Codex, release.archive_path(), bytes(release.codex_archive()), appended},
    };
    for (const File& file : files) {
        const Engine other = file.engine == Engine::ClaudeCode ? Engine::Codex : Engine::ClaudeCode;
        for (const test::FaultCase& c : test::all_faults()) {
            SCOPED_TRACE(std::string(file.name) + ": " + c.name);
            forget_installs();
            serve_all();
            // Set after serve_all, which would otherwise put the sound response back on this path.
            // The edit uses a NUL for NulInId and the wrong type for any other fault that edits
            // the body.
            release.http().on(
                "GET", file.path,
                test::fault_answer(
                    c.fault, file.good,
                    [&](const std::string& body) { return file.edit(body, c.fault == Fault::NulInId); },
                    std::chrono::seconds(3)));
            // Once and then lasting: each install meets it and ends the same way.
            for (int round = 0; round < 2; ++round) {
                // Nothing is reset between the rounds, so a first failure that left something
                // behind would show in the second.
                const std::string answer = install(file.engine, limits);
                if (answer == "ok") {
                    // Only filler past a document's announced end reads as the document itself.
                    EXPECT_EQ(c.fault, Fault::LargerThanAnnounced) << answer;
                    // Even then only the manifest and the record may pass. The binary and the
                    // archive must not install with bytes added to them.
                    EXPECT_FALSE(file.path == release.claude_binary_path() ||
                                 file.path == release.archive_path());
                    // The checks below expect a reason and an empty folder, which no longer fit
                    // once the install has succeeded.
                    break;
                }
                EXPECT_EQ(answer.find('\0'), std::string::npos) << answer;
                // decode_lossy changes a text only where its bytes are not valid UTF-8, so an
                // unchanged message is fit to be shown.
                EXPECT_EQ(unicode::decode_lossy(answer), answer);
                EXPECT_EQ(installed(file.engine), std::set<std::string>{}) << answer;
            }
            // Runs while the fault is still being served, which shows that the engines do not hold
            // each other up.
            EXPECT_EQ(install(other, limits), "ok");
            serve_all();
            EXPECT_EQ(install(file.engine, limits), "ok");
            // Exactly one name, the pinned version: the failed attempts have left nothing beside
            // it.
            EXPECT_EQ(installed(file.engine),
                      std::set<std::string>{std::string(pinned_version(file.engine))});
        }
    }
}

}  // namespace
}  // namespace pelko::engines::installs_walk
