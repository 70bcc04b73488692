#include "engines/installs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "support/env.hpp"
#include "support/fake_release.hpp"
#include "support/files.hpp"
#include "support/hostile_http.hpp"
#include "support/pg.hpp"
#include "util/sha256.hpp"

namespace pelko::engines {
namespace installs_test {

namespace fs = std::filesystem;
using test::FakeRelease;
using test::FakeResponse;
using test::TarEntry;
using ::testing::HasSubstr;

// The message chain of what `body` throws; empty when it throws nothing.
template <class F>
std::vector<std::string> failure_of(F&& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.chain();
    }
    return {};
}

std::string joined(const std::vector<std::string>& chain) {
    std::string text;
    for (const std::string& message : chain) text += (text.empty() ? "" : ": ") + message;
    return text;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// A private app data folder and the fake release server, with the configuration that points
// the installs at it.
class Installs : public ::testing::Test {
protected:
    fs::path root = test::temp_dir("inst");
    test::ScopedEnv data{"XDG_DATA_HOME", (root / "d").c_str()};
    test::ScopedEnv managed{"PELKO_MANAGED_ENGINES", nullptr};
    FakeRelease release;
    std::vector<std::unique_ptr<test::ScopedEnv>> env = test::scoped_environment(release.environment());

    fs::path engine_root(Engine engine) const {
        return root / "d" / "ai.pelko.desktop" / "engines" / std::string(name(engine));
    }
    fs::path pinned_bin(Engine engine) const {
        return engine_root(engine) / std::string(pinned_version(engine)) / std::string(name(engine));
    }
    void forget_installs() {
        fs::remove_all(root / "d");
        release.http().clear_requests();
    }
    // Back to the configuration of the default release; the old scopes restore first.
    void reset_environment() {
        env.clear();
        env = test::scoped_environment(release.environment());
    }
};

TEST_F(Installs, CodexIsInstalledFromTheRecordAndArchiveUnderItsOwnName) {
    // Older versions beside it: the two highest stay once the new one is active.
    test::write_file(engine_root(Engine::Codex) / "0.143.0" / "codex", "old");
    test::write_file(engine_root(Engine::Codex) / "0.142.7" / "codex", "older");

    const fs::path bin = ensure_one(Engine::Codex);

    EXPECT_EQ(bin, pinned_bin(Engine::Codex));
    EXPECT_EQ(test::read_file(bin), release.codex_binary());
    struct stat info {};
    ASSERT_EQ(::stat(bin.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(names_in(bin.parent_path()), std::set<std::string>{"codex"});
    EXPECT_EQ(names_in(engine_root(Engine::Codex)), (std::set<std::string>{"0.144.1", "0.143.0"}));
    EXPECT_EQ(managed_binary(Engine::Codex), bin);

    const auto records = release.http().requests("GET", release.record_path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header("accept"), "application/vnd.github+json");
    for (const auto& request : release.http().requests()) {
        EXPECT_EQ(request.header("user-agent"), "tavlin-desktop/0.2.4") << request.path;
        EXPECT_EQ(request.header("authorization"), std::nullopt) << request.path;
    }
    EXPECT_EQ(release.http().count("GET", release.archive_path()), 1u);

    // An installed copy is answered from the disk.
    release.http().clear_requests();
    EXPECT_EQ(ensure_one(Engine::Codex), bin);
    EXPECT_TRUE(release.http().requests().empty());
}

TEST_F(Installs, ClaudeCodeIsFetchedUnderTheManifestsBinaryNameAndInstalledAsClaude) {
    struct Case {
        const char* label;
        std::optional<nlohmann::json> binary;
        std::string fetched;
    };
    const Case cases[] = {
        {"no binary member", std::nullopt, "claude"},
        {"a named binary", "claude-native", "claude-native"},
        {"a binary that is no text", 7, "claude"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget_installs();
        nlohmann::json manifest = release.manifest();
        if (c.binary) manifest["platforms"][std::string(claude_platform())]["binary"] = *c.binary;
        release.serve_manifest(manifest.dump());
        release.serve_claude_binary(release.claude_binary(), c.fetched);

        const fs::path bin = ensure_one(Engine::ClaudeCode);

        EXPECT_EQ(bin, pinned_bin(Engine::ClaudeCode));
        EXPECT_EQ(test::read_file(bin), release.claude_binary());
        EXPECT_EQ(release.http().count("GET", release.claude_binary_path(c.fetched)), 1u);
        EXPECT_EQ(names_in(engine_root(Engine::ClaudeCode)), std::set<std::string>{"2.1.224"});
    }
}

TEST_F(Installs, FaultyReleaseDocumentsEndTheInstallWithTheirMessages) {
    const std::string platform(claude_platform());
    const std::string no_digest =
        "codex release " + codex_tag() + " has no sha256 digest for " + codex_asset();
    const auto with_asset = [&](nlohmann::json asset) {
        nlohmann::json record = release.record();
        record["assets"] = nlohmann::json::array({asset});
        return record.dump();
    };
    struct Case {
        const char* label;
        Engine engine;
        std::string manifest;
        std::string record;
        std::string outermost;
    };
    const Case cases[] = {
        {"manifest not JSON", Engine::ClaudeCode, "<html>", "", "parsing the claude release manifest"},
        {"no platforms", Engine::ClaudeCode, R"({"version":"2.1.224"})", "",
         "claude 2.1.224 has no build for " + platform},
        {"only other platforms", Engine::ClaudeCode, R"({"platforms":{"darwin-arm64":{"checksum":"ab"}}})",
         "", "claude 2.1.224 has no build for " + platform},
        {"checksum no text", Engine::ClaudeCode, R"({"platforms":{")" + platform + R"(":{"checksum":12}}})",
         "", "claude manifest entry for " + platform + " has no checksum"},
        {"record not JSON", Engine::Codex, "", "not json", "parsing the codex release record"},
        {"assets no array", Engine::Codex, "", R"({"assets":{}})", no_digest},
        {"prefix in capitals", Engine::Codex, "",
         with_asset({{"name", codex_asset()}, {"digest", "SHA256:" + release.codex_sha256()}}), no_digest},
        {"digest too short", Engine::Codex, "", with_asset({{"name", codex_asset()}, {"digest", "sha256"}}),
         no_digest},
        {"no asset of this machine", Engine::Codex, "",
         with_asset(
             {{"name", "codex-aarch64-apple-darwin.tar.gz"}, {"digest", "sha256:" + release.codex_sha256()}}),
         no_digest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget_installs();
        release.serve_manifest(c.manifest.empty() ? release.manifest().dump() : c.manifest);
        release.serve_record(c.record.empty() ? release.record().dump() : c.record);

        const auto chain = failure_of([&] { ensure_one(c.engine); });

        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), c.outermost) << joined(chain);
        EXPECT_EQ(names_in(engine_root(c.engine)), std::set<std::string>{});
        EXPECT_EQ(release.http().count("GET", release.claude_binary_path()), 0u);
        EXPECT_EQ(release.http().count("GET", release.archive_path()), 0u);
    }

    // The first asset of the name is the one read, even when a later one has a digest.
    forget_installs();
    nlohmann::json record = release.record();
    record["assets"] =
        nlohmann::json::array({{{"name", codex_asset()}},
                               {{"name", codex_asset()}, {"digest", "sha256:" + release.codex_sha256()}}});
    release.serve_record(record.dump());
    EXPECT_EQ(failure_of([] { ensure_one(Engine::Codex); }).front(), no_digest);

    // A status outside 2xx is the client's error.
    release.http().on("GET", release.manifest_path(), FakeResponse::json(404, "{}"));
    EXPECT_EQ(failure_of([] { ensure_one(Engine::ClaudeCode); }).front(),
              "HTTP status client error (404 Not Found) for url (" + release.http().base_url() +
                  release.manifest_path() + ")");
}

TEST_F(Installs, ADownloadCountsOnlyWhenThePinThePublishedDigestAndTheBytesAgree) {
    const std::string other_claude = "#!/bin/sh\necho tampered\n";
    const std::string other_archive = test::tar_archive({{"codex", TarEntry::Type::File, "tampered"}});
    struct Case {
        const char* label;
        Engine engine;
        std::function<void()> arrange;
        std::string outermost;
        std::string cause;
        // Whether the executable or archive was fetched at all.
        bool downloaded;
    };
    const Case cases[] = {
        {"claude pin differs from the manifest", Engine::ClaudeCode,
         [&] { test::replace_environment_variable("PELKO_CLAUDE_SHA256", sha256::hex_digest(other_claude)); },
         "the published sha256 of claude 2.1.224 for " + std::string(claude_platform()) +
             " is not the pinned one",
         "pinned " + sha256::hex_digest(other_claude) + ", published " + release.claude_sha256(), false},
        {"claude bytes differ from both", Engine::ClaudeCode,
         [&] { release.serve_claude_binary(other_claude); }, "claude binary checksum mismatch",
         "sha256 mismatch: expected " + release.claude_sha256() + ", got " + sha256::hex_digest(other_claude),
         true},
        {"codex pin differs from the record", Engine::Codex,
         [&] { test::replace_environment_variable("PELKO_CODEX_SHA256", sha256::hex_digest(other_archive)); },
         "the published sha256 of codex 0.144.1 for " + std::string(codex_target()) +
             " is not the pinned one",
         "pinned " + sha256::hex_digest(other_archive) + ", published " + release.codex_sha256(), false},
        {"codex bytes differ from both", Engine::Codex, [&] { release.serve_codex_archive(other_archive); },
         "codex archive checksum mismatch",
         "sha256 mismatch: expected " + release.codex_sha256() + ", got " + sha256::hex_digest(other_archive),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget_installs();
        reset_environment();
        release.serve_claude_binary(release.claude_binary());
        release.serve_codex_archive(release.codex_archive());
        c.arrange();

        const auto chain = failure_of([&] { ensure_one(c.engine); });

        ASSERT_EQ(chain.size(), 2u) << joined(chain);
        EXPECT_EQ(chain[0], c.outermost);
        EXPECT_EQ(chain[1], c.cause);
        const std::string download =
            c.engine == Engine::ClaudeCode ? release.claude_binary_path() : release.archive_path();
        EXPECT_EQ(release.http().count("GET", download), c.downloaded ? 1u : 0u);
        EXPECT_EQ(names_in(engine_root(c.engine)), std::set<std::string>{});
        EXPECT_EQ(managed_binary(c.engine), std::nullopt);
    }

    // A published digest in capitals with white space around it is the same digest.
    forget_installs();
    reset_environment();
    release.serve_claude_binary(release.claude_binary());
    nlohmann::json manifest = release.manifest();
    std::string upper = release.claude_sha256();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    manifest["platforms"][std::string(claude_platform())]["checksum"] = " " + upper + "\n";
    release.serve_manifest(manifest.dump());
    EXPECT_EQ(ensure_one(Engine::ClaudeCode), pinned_bin(Engine::ClaudeCode));
}

TEST_F(Installs, WithoutAPinNothingIsFetchedAndNothingIsWritten) {
    struct Case {
        const char* label;
        const char* gate;
        const char* claude_pin;
    };
    // With the gate shut the overrides count for nothing: the built-in table has no pin, and the
    // built-in hosts are never asked.
    const Case cases[] = {
        {"no pin override", "1", nullptr},
        {"gate shut", nullptr, "set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget_installs();
        test::ScopedEnv gate("PELKO_UNSAFE_ENV", c.gate);
        test::ScopedEnv pin("PELKO_CLAUDE_SHA256", c.claude_pin ? release.claude_sha256().c_str() : nullptr);

        const auto chain = failure_of([] { ensure_one(Engine::ClaudeCode); });

        ASSERT_EQ(chain.size(), 1u);
        EXPECT_EQ(chain[0], "no pinned sha256 for claude 2.1.224 on " + std::string(claude_platform()) +
                                ": the managed install is refused");
        EXPECT_TRUE(release.http().requests().empty());
        EXPECT_FALSE(fs::exists(root / "d" / "ai.pelko.desktop" / "engines"));
        EXPECT_EQ(managed_binary(Engine::ClaudeCode), std::nullopt);
    }
}

TEST_F(Installs, TheHostOverridesCountOnlyWhileTheGateIsOpen) {
    EXPECT_EQ(download_url(Engine::Codex), release.http().base_url() + release.archive_path());
    EXPECT_EQ(download_url(Engine::ClaudeCode), release.http().base_url() + release.claude_binary_path());
    EXPECT_EQ(version_dir_display(Engine::Codex), pinned_bin(Engine::Codex).parent_path().string());

    test::ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
    EXPECT_EQ(download_url(Engine::Codex),
              "https://github.com/openai/codex/releases/download/rust-v0.144.1/" + codex_asset());
    EXPECT_THAT(download_url(Engine::ClaudeCode), ::testing::StartsWith("https://"));
    EXPECT_THAT(
        download_url(Engine::ClaudeCode),
        ::testing::EndsWith("/claude-code-releases/2.1.224/" + std::string(claude_platform()) + "/claude"));
}

TEST_F(Installs, ManagedEnginesSwitchedOffHideTheCopyAndRefuseTheInstall) {
    ensure_one(Engine::Codex);
    release.http().clear_requests();
    struct Case {
        const char* value;
        bool off;
    };
    const Case cases[] = {{"0", true}, {"1", false}, {"", false}, {"00", false}, {" 0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        test::ScopedEnv switched("PELKO_MANAGED_ENGINES", c.value);
        EXPECT_EQ(managed_binary(Engine::Codex).has_value(), !c.off);
        EXPECT_EQ(managed_binary(Engine::ClaudeCode), std::nullopt);
        const auto chain = failure_of([] { ensure_one(Engine::Codex); });
        if (c.off) {
            EXPECT_EQ(chain,
                      std::vector<std::string>{"managed engines are disabled (PELKO_MANAGED_ENGINES=0)"});
        } else {
            EXPECT_TRUE(chain.empty()) << joined(chain);
        }
    }
    EXPECT_TRUE(release.http().requests().empty());
}

TEST_F(Installs, TenCallersAtOnceMakeOneDownload) {
    // The archive is held back, so every caller is waiting while the first one downloads.
    FakeResponse slow = FakeResponse::json(200, release.codex_archive());
    slow.delay = std::chrono::milliseconds(300);
    release.http().on("GET", release.archive_path(), slow);

    std::vector<std::future<fs::path>> callers;
    for (int i = 0; i < 10; ++i) {
        callers.push_back(std::async(std::launch::async, [] { return ensure_one(Engine::Codex); }));
    }
    for (auto& caller : callers) EXPECT_EQ(caller.get(), pinned_bin(Engine::Codex));
    EXPECT_EQ(release.http().count("GET", release.record_path()), 1u);
    EXPECT_EQ(release.http().count("GET", release.archive_path()), 1u);
}

TEST_F(Installs, AStalledHostEndsTheInstallAndFreesTheLock) {
    HttpLimits limits;
    limits.stall_period = std::chrono::seconds(1);
    limits.stall_bytes_per_second = 1;
    const auto silent = [] {
        FakeResponse response = FakeResponse::json(200, "{}");
        response.delay = std::chrono::minutes(10);
        return response;
    };
    const auto stops_after_a_chunk = [&] {
        FakeResponse response;
        response.content_type = "application/gzip";
        response.chunks = {release.codex_archive().substr(0, 10), release.codex_archive().substr(10)};
        response.chunk_delay = std::chrono::minutes(10);
        return response;
    };
    struct Case {
        const char* label;
        std::string path;
        FakeResponse response;
    };
    const Case cases[] = {
        {"no status line", release.record_path(), silent()},
        {"a body that stops", release.archive_path(), stops_after_a_chunk()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget_installs();
        release.serve_record(release.record().dump());
        release.serve_codex_archive(release.codex_archive());
        release.http().on("GET", c.path, c.response);

        auto stalled = std::async(std::launch::async,
                                  [&] { return failure_of([&] { ensure_one(Engine::Codex, limits); }); });
        // A second caller waits on the lock meanwhile and gets its turn once the first gives up.
        auto waiting = std::async(std::launch::async,
                                  [&] { return failure_of([&] { ensure_one(Engine::Codex, limits); }); });
        ASSERT_EQ(stalled.wait_for(std::chrono::minutes(3)), std::future_status::ready);
        ASSERT_EQ(waiting.wait_for(std::chrono::minutes(3)), std::future_status::ready);
        for (auto* caller : {&stalled, &waiting}) {
            const auto chain = caller->get();
            ASSERT_FALSE(chain.empty());
            EXPECT_THAT(joined(chain), HasSubstr("Operation too slow")) << joined(chain);
        }
        EXPECT_EQ(names_in(engine_root(Engine::Codex)), std::set<std::string>{});

        release.http().on("GET", c.path,
                          c.path == release.record_path() ? FakeResponse::json(200, release.record().dump())
                                                          : FakeResponse::json(200, release.codex_archive()));
        EXPECT_EQ(ensure_one(Engine::Codex, limits), pinned_bin(Engine::Codex));
    }
}

TEST_F(Installs, AnAnswerPastTheSizeLimitEndsTheInstall) {
    HttpLimits limits;
    limits.max_bytes = 64 * 1024;
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    release.http().on("GET", release.claude_binary_path(), test::oversized_answer(200, 512ull << 20, sent));

    const auto chain = failure_of([&] { ensure_one(Engine::ClaudeCode, limits); });

    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "response body from url (" + release.http().base_url() +
                                 release.claude_binary_path() + ") is larger than 65536 bytes");
    EXPECT_LT(sent->load(), 64ull << 20);
    EXPECT_EQ(names_in(engine_root(Engine::ClaudeCode)), std::set<std::string>{});
}

TEST_F(Installs, AFailedInstallLeavesTheEarlierVersionAndNoStagingFolder) {
    const fs::path earlier = engine_root(Engine::Codex) / "0.143.0" / "codex";
    const fs::path staging = engine_root(Engine::Codex) / "0.144.partial";
    const std::string no_file = test::tar_archive({{"bin/", TarEntry::Type::Folder, ""},
                                                   {"bin/codex", TarEntry::Type::Symlink, "x"},
                                                   {"bin/hard", TarEntry::Type::HardLink, "bin/codex"}});
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"server error",
         [&] { release.http().on("GET", release.archive_path(), FakeResponse::json(503, "busy")); },
         {"HTTP status server error (503 Service Unavailable) for url (" + release.http().base_url() +
          release.archive_path() + ")"}},
        {"archive without a regular file",
         [&] {
             release.serve_codex_archive(no_file);
             nlohmann::json record = release.record();
             record["assets"][1]["digest"] = "sha256:" + sha256::hex_digest(no_file);
             release.serve_record(record.dump());
             test::replace_environment_variable("PELKO_CODEX_SHA256", sha256::hex_digest(no_file));
         },
         {"extracting the codex binary", "archive contains no regular file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget_installs();
        reset_environment();
        test::write_file(earlier, "earlier codex");
        // What an interrupted install left behind.
        test::write_file(staging / "codex", "half");
        c.arrange();

        EXPECT_EQ(failure_of([] { ensure_one(Engine::Codex); }), c.chain);

        EXPECT_EQ(test::read_file(earlier), "earlier codex");
        EXPECT_EQ(names_in(engine_root(Engine::Codex)), std::set<std::string>{"0.143.0"});
    }
}

TEST_F(Installs, LeftoversOfAnEarlierAttemptAreReplaced) {
    // An interrupted install's staging folder, and a version folder without an executable.
    test::write_file(engine_root(Engine::Codex) / "0.144.partial" / "junk", "half");
    test::write_file(engine_root(Engine::Codex) / "0.144.1" / "stale", "stale");

    EXPECT_EQ(ensure_one(Engine::Codex), pinned_bin(Engine::Codex));

    EXPECT_EQ(names_in(engine_root(Engine::Codex)), std::set<std::string>{"0.144.1"});
    EXPECT_EQ(names_in(pinned_bin(Engine::Codex).parent_path()), std::set<std::string>{"codex"});
}

TEST_F(Installs, PruningKeepsTheTwoHighestVersionFoldersAndNothingElseIsTouched) {
    struct Case {
        const char* label;
        std::vector<std::string> folders;
        std::vector<std::string> files;
        std::set<std::string> kept;
    };
    const Case cases[] = {
        {"files and staging folders stay",
         {"0.144.1", "0.99.0", "0.144.0", "0.145.partial"},
         {"notes"},
         {"0.144.1", "0.144.0", "0.145.partial", "notes"}},
        {"the pinned version is not special", {"0.150.0", "0.149.0", "0.144.1"}, {}, {"0.150.0", "0.149.0"}},
        {"by version order, not text order",
         {"1.10.0", "1.9.9", "1.2", "1.2.0-beta"},
         {},
         {"1.10.0", "1.9.9"}},
        {"a name that is no UTF-8 stays",
         {"0.1.0", "0.2.0", "0.3.0", "0.\xff"},
         {},
         {"0.3.0", "0.2.0", "0.\xff"}},
        {"two or fewer stay", {"0.1.0", "0.2.0"}, {}, {"0.1.0", "0.2.0"}},
    };
    const fs::path folder = engine_root(Engine::Codex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        for (const std::string& name : c.folders) test::write_file(folder / name / "codex", "x");
        for (const std::string& name : c.files) test::write_file(folder / name, "x");

        gc_versions(Engine::Codex);

        EXPECT_EQ(names_in(folder), c.kept);
    }
    fs::remove_all(folder);
    gc_versions(Engine::Codex);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(InstallsVersions, CompareVersionsReadsNumbersThenBytes) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::less},
        {"1.2.0-beta", "1.2.0", std::strong_ordering::greater},
        {"1.02", "1.2", std::strong_ordering::less},
        {"0.144.1", "0.144.1", std::strong_ordering::equal},
        {"+1.2", "1.2", std::strong_ordering::less},
        {"1.+2", "1.3", std::strong_ordering::less},
        {"1.a", "1.0", std::strong_ordering::greater},
        {"1.+", "1.0", std::strong_ordering::less},
        {"18446744073709551616", "1", std::strong_ordering::less},
        {"18446744073709551615", "1", std::strong_ordering::greater},
        {"-1", "1", std::strong_ordering::less},
        {"1..2", "1.0.2", std::strong_ordering::less},
        {"", "0", std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_TRUE(compare_versions(c.a, c.b) == c.expected);
        EXPECT_TRUE(compare_versions(c.b, c.a) == 0 <=> c.expected);
    }
}

TEST(InstallsChecksums, VerifySha256IgnoresCaseAndSurroundingSpaceOnly) {
    const std::string digest = sha256::hex_digest("engine");
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    for (const std::string& accepted : {digest, upper, " \t" + digest + "\n"}) {
        EXPECT_NO_THROW(verify_sha256("engine", accepted)) << accepted;
    }
    for (const std::string& refused :
         {digest.substr(0, 63), digest + "0", std::string(" 00 "), std::string()}) {
        EXPECT_EQ(failure_of([&] { verify_sha256("engine", refused); }),
                  std::vector<std::string>{"sha256 mismatch: expected " + refused + ", got " + digest});
    }
}

TEST(InstallsArchives, TheFirstRegularFileIsWrittenWhateverItsName) {
    const fs::path root = test::temp_dir("arch");
    const fs::path destination = root / "codex";
    struct Case {
        const char* label;
        std::string archive;
        std::vector<std::string> chain;
        std::string written;
    };
    const Case cases[] = {
        {"after a folder, a link and a hard link",
         test::tar_archive({{"pkg/", TarEntry::Type::Folder, ""},
                            {"pkg/link", TarEntry::Type::Symlink, "bin"},
                            {"pkg/hard", TarEntry::Type::HardLink, "pkg/link"},
                            {"pkg/any-name", TarEntry::Type::File, "first"},
                            {"pkg/codex", TarEntry::Type::File, "second"}}),
         {},
         "first"},
        {"an empty file", test::tar_archive({{"empty", TarEntry::Type::File, ""}}), {}, ""},
        {"no regular file",
         test::tar_archive({{"pkg/", TarEntry::Type::Folder, ""}}),
         {"archive contains no regular file"},
         "before"},
        {"not compressed",
         test::tar_archive({{"codex", TarEntry::Type::File, "x"}}, test::Gzip::No),
         {"the archive is not gzip-compressed"},
         "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_file(destination, "before, and longer than what replaces it");
        if (!c.chain.empty()) test::write_file(destination, "before");

        EXPECT_EQ(failure_of([&] { extract_single_binary(c.archive, destination); }), c.chain);
        EXPECT_EQ(test::read_file(destination), c.written);
    }

    EXPECT_FALSE(failure_of([&] { extract_single_binary("plainly not an archive", destination); }).empty());
    const std::string good = test::tar_archive({{"codex", TarEntry::Type::File, "x"}});
    EXPECT_EQ(failure_of([&] { extract_single_binary(good, root / "missing" / "codex"); }),
              std::vector<std::string>{std::strerror(ENOENT)});
}

// A fake host whose /hop/<n> redirects to /hop/<n-1>, and /hop/0 answers.
class Redirects : public ::testing::Test {
protected:
    test::FakeHttp server;
    test::ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};

    void SetUp() override {
        server.on("GET", "/hop/*", [](const test::RecordedRequest& request) {
            const int left = std::stoi(request.path.substr(5));
            if (left == 0) return FakeResponse::json(200, "arrived");
            FakeResponse response = FakeResponse::json(left % 2 ? 302 : 307, "");
            response.headers = {{"Location", "/hop/" + std::to_string(left - 1)}};
            return response;
        });
    }
    FakeResponse redirect_to(const std::string& location, int status = 302) {
        FakeResponse response = FakeResponse::json(status, "");
        if (!location.empty()) response.headers = {{"Location", location}};
        return response;
    }
};

TEST_F(Redirects, AtMostFiveAreFollowedEachCarryingTheUserAgent) {
    EXPECT_EQ(http().get(server.base_url() + "/hop/5"), "arrived");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& request : requests) EXPECT_EQ(request.header("user-agent"), "tavlin-desktop/0.2.4");

    server.clear_requests();
    EXPECT_EQ(failure_of([&] { http().get(server.base_url() + "/hop/6"); }),
              std::vector<std::string>{"too many redirects (more than 5) from url (" + server.base_url() +
                                       "/hop/6)"});
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(Redirects, OnlyHttpsOrLoopbackHttpBehindTheGateIsFollowed) {
    server.on("GET", "/relative/start", redirect_to("../hop/0"));
    server.on("GET", "/absolute", redirect_to(server.base_url() + "/hop/1"));
    server.on("GET", "/away", redirect_to("http://example.invalid/file?signature=secret"));
    server.on("GET", "/ftp", redirect_to("ftp://127.0.0.1/file"));
    server.on("GET", "/nowhere", redirect_to(""));
    server.on("GET", "/local", redirect_to("http://localhost:" + std::to_string(server.port()) + "/hop/0"));
    server.on("GET", "/userinfo", redirect_to("http://127.0.0.1@example.invalid/file"));
    const std::string port = std::to_string(server.port());
    server.on("GET", "/password", redirect_to("https://ann:secret@example.invalid/file?x=1"));
    server.on("GET", "/loopback-password", redirect_to("http://ann:secret@127.0.0.1:" + port + "/hop/0"));
    struct Case {
        const char* path;
        std::optional<std::string> body;
        std::string failure;
    };
    const Case cases[] = {
        {"/relative/start", "arrived", ""},
        {"/absolute", "arrived", ""},
        {"/away", std::nullopt,
         "refusing to fetch url (http://example.invalid/file): release files are fetched over https only"},
        {"/ftp", std::nullopt,
         "refusing to fetch url (ftp://127.0.0.1/file): release files are fetched over https only"},
        {"/local", "arrived", ""},
        // A user name or password in an address is refused wherever it points, and never shown.
        {"/userinfo", std::nullopt,
         "refusing to fetch url (http://example.invalid/file): release files are fetched without a user "
         "name or password"},
        {"/password", std::nullopt,
         "refusing to fetch url (https://example.invalid/file): release files are fetched without a user "
         "name or password"},
        {"/loopback-password", std::nullopt,
         "refusing to fetch url (http://127.0.0.1:" + port +
             "/hop/0): release files are fetched without a user name or password"},
        {"/nowhere", std::nullopt,
         "redirect without a location from url (" + server.base_url() + "/nowhere)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body;
        const auto chain = failure_of([&] { body = http().get(server.base_url() + c.path); });
        if (c.body) {
            EXPECT_TRUE(chain.empty()) << joined(chain);
            EXPECT_EQ(body, *c.body);
        } else {
            EXPECT_EQ(chain, std::vector<std::string>{c.failure});
        }
    }

    for (const auto& request : server.requests())
        EXPECT_FALSE(request.header("authorization")) << request.path;
    EXPECT_EQ(server.count("GET", "/hop/0"), 3u) << "only the three cases that arrive reach it";

    // A first address with a password is refused before anything is sent.
    server.clear_requests();
    EXPECT_EQ(failure_of([&] { http().get("http://ann:secret@127.0.0.1:" + port + "/hop/0"); }),
              std::vector<std::string>{"refusing to fetch url (http://127.0.0.1:" + port +
                                       "/hop/0): release files are fetched without a user name or password"});
    EXPECT_TRUE(server.requests().empty());

    // With the gate shut even the loopback is plain http, and nothing is sent.
    server.clear_requests();
    test::ScopedEnv shut("PELKO_UNSAFE_ENV", nullptr);
    EXPECT_EQ(failure_of([&] { http().get(server.base_url() + "/hop/0"); }),
              std::vector<std::string>{"refusing to fetch url (" + server.base_url() +
                                       "/hop/0): release files are fetched over https only"});
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace installs_test
}  // namespace pelko::engines
