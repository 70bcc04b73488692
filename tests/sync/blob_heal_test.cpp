/*
 * Drives blobs::materialize on single files and blobs::reconcile_pointers on a whole project,
 * against a fake cloud that runs on a local HTTP server. A test writes pointer text, real bytes or
 * a cache entry under `root`, scripts the object's answer with store(), and then runs the call. It
 * judges the result by the file's content, the temporary files left beside it and the requests the
 * server recorded. The scripted answers have to be in place before the call, since the address
 * handed out leads back to the same server. PointerReconcile adds a database whose rows lead to
 * the same folder.
 */
#include "sync/blob_heal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/db.hpp"
#include "index/watcher.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::RecordedRequest;

const std::string PROJECT_ID = "0b0e7a3c-2f4e-4c1a-9d7e-5f7a1b2c3d4e";

std::string read(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string, so a missing file shows up as a mismatch against expected content.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr auto& write = test::write_file;

// Digest and size both come from the same bytes, so the pointer matches them exactly. Tests that
// need a mismatch change one field or serve other bytes.
blobs::BlobPointer pointer_of(std::string_view bytes) {
    return blobs::BlobPointer{watcher::hash_content(bytes), bytes.size()};
}

// A signed-in machine whose cloud hands out download addresses on the same fake server, which
// also plays the object store: "/objects/{digest}" serves whatever the test stored there.
class BlobHeal : public ::testing::Test {
protected:
    void SetUp() override {
        world.sign_in(test::fresh_token("blob"));
        root = test::temp_dir("blob-heal");
        // The digest in the request picks the object's path, so one route serves every blob. Tests
        // that need a failing presign register their own answer for the same pattern.
        world.cloud.http().on("POST", "/blobs/*", [this](const RecordedRequest& request) {
            auto body = nlohmann::json::parse(request.body);
            nlohmann::json answer = {
                {"url", world.cloud.base_url() + "/objects/" + body["sha256"].get<std::string>()}};
            return FakeResponse::json(200, answer.dump());
        });
    }

    // What the object store answers for the digest.
    void store(const std::string& digest, std::string bytes, int status = 200) {
        // Calling this again for a digest sets a new answer for it, which the table of failed
        // downloads relies on as it reuses one digest.
        FakeResponse response;
        response.status = status;
        response.content_type = "application/octet-stream";
        // Sent in pieces, as a large download arrives.
        for (std::size_t at = 0; at < bytes.size(); at += 1000)
            response.chunks.push_back(bytes.substr(at, 1000));
        // Empty bytes produce no pieces, so they go out as a plain empty body; the 404 answer of
        // the reconcile test takes this path.
        if (response.chunks.empty()) response.body = bytes;
        world.cloud.http().on("GET", "/objects/" + digest, response);
    }

    std::size_t presigns() const {
        // One is counted per attempt to download, whether or not the object then arrives, so
        // failed blobs count too.
        return world.cloud.http().count("POST", "/blobs/" + PROJECT_ID + "/downloads");
    }

    fs::path cache() const { return root / ".git" / "tavlin-blob-cache"; }

    // The temporary files beside `file` that a replacement of it is writing or left behind.
    static std::vector<fs::path> beside(const fs::path& file) {
        std::vector<fs::path> found;
        // With an error code, a folder that does not exist yet gives an empty list instead of an
        // exception; the polling test may look before the folder is ready.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
            if (atomic_file::is_temporary_name(entry.path().filename().string()))
                found.push_back(entry.path());
        }
        return found;
    }

    // Success is turned into a text as well, so one comparison covers both outcomes. Other
    // exception types are not caught and fail the test.
    std::string error_of(const std::string& rel_path, const blobs::BlobPointer& pointer) {
        try {
            blobs::materialize(PROJECT_ID, root, rel_path, pointer);
        } catch (const Error& e) {
            return e.full();
        }
        return "(no error)";
    }

    test::CloudWorld world;
    fs::path root;
    // 2500 + 10 = 2510 bytes, which store() sends as pieces of 1000, 1000 and 510.
    const std::string bytes = std::string(2500, 'r') + "real bytes";
};

// The pointer asked for names neither the file's bytes nor the cache entry, so a digest match
// cannot be why the file is kept. What counts is that it holds something other than pointer text.
TEST_F(BlobHeal, RealBytesAreLeftAloneWithoutAnyCall) {
    write(root / "big.bin", bytes);
    write(cache() / pointer_of(bytes).sha256, bytes);

    blobs::materialize(PROJECT_ID, root, "big.bin", pointer_of("something else"));

    EXPECT_EQ(read(root / "big.bin"), bytes);
    EXPECT_TRUE(fs::exists(cache() / pointer_of(bytes).sha256));
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

// The cache entry is gone afterwards: it is used up by the restore, not copied. The empty request
// list shows that not even an address was asked for.
TEST_F(BlobHeal, MatchingCacheCopyIsMovedIntoPlaceWithoutAnyCall) {
    blobs::BlobPointer pointer = pointer_of(bytes);
    write(root / "media/big.bin", pointer.text());
    write(cache() / pointer.sha256, bytes);

    blobs::materialize(PROJECT_ID, root, "media/big.bin", pointer);

    EXPECT_EQ(read(root / "media/big.bin"), bytes);
    EXPECT_FALSE(fs::exists(cache() / pointer.sha256));
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

TEST_F(BlobHeal, DownloadIsCheckedAndMovedIntoAFolderThatNoLongerExists) {
    blobs::BlobPointer pointer = pointer_of(bytes);
    // A cached copy whose bytes are not the blob's is thrown away and the blob downloaded.
    write(cache() / pointer.sha256, "stale");
    store(pointer.sha256, bytes);

    blobs::materialize(PROJECT_ID, root, "gone/dir/big.bin", pointer);

    EXPECT_EQ(read(root / "gone/dir/big.bin"), bytes);
    EXPECT_FALSE(fs::exists(cache() / pointer.sha256));
    EXPECT_TRUE(beside(root / "gone/dir/big.bin").empty());
    // One presign and one fetch are expected, and the presign body carries the digest without a
    // size. The bearer goes to the cloud's own endpoint and stays off the fetch.
    auto asked = world.cloud.http().requests("POST", "/blobs/" + PROJECT_ID + "/downloads");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].body, R"({"sha256":")" + pointer.sha256 + R"("})");
    EXPECT_TRUE(asked[0].bearer());
    auto fetched = world.cloud.http().requests("GET", "/objects/" + pointer.sha256);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_FALSE(fetched[0].header("authorization")) << "the presigned address carries its own rights";
}

TEST_F(BlobHeal, DownloadThatFailsItsChecksLeavesThePointerInPlace) {
    blobs::BlobPointer pointer = pointer_of(bytes);
    struct Case {
        const char* name;
        std::string served;
        int status;
        blobs::BlobPointer asked;
        std::string error;
    };
    // A wrong digest and a wrong size give the same message, so both of the first two cases expect
    // it.
    const std::string corrupt =
        "blob " + pointer.sha256 + " arrived corrupt (sha/size mismatch) — will retry next cycle";
    // In the second case the digest is right but the pointer claims 2511 bytes for 2510, which
    // shows that the size is checked on its own. The 403 case must report the status, not a
    // mismatch of the error page's bytes.
    const Case cases[] = {
        {"other bytes", bytes + "!", 200, pointer, corrupt},
        {"right bytes, wrong size", bytes, 200, blobs::BlobPointer{pointer.sha256, pointer.size + 1},
         corrupt},
        {"expired address", "<Error>expired</Error>", 403, pointer,
         "blob download failed: HTTP 403 Forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer text is written from the case's own pointer, so the later comparison also
        // covers the one with the altered size.
        write(root / "big.bin", c.asked.text());
        store(pointer.sha256, c.served, c.status);

        EXPECT_EQ(error_of("big.bin", c.asked), c.error);
        EXPECT_EQ(read(root / "big.bin"), c.asked.text());
        EXPECT_TRUE(beside(root / "big.bin").empty());
    }
}

// The bytes arrive beside the pointer text and take its place only whole: while the download is
// under way (where a kill may land) the file holds the pointer, and a download the network cuts
// leaves the pointer and nothing beside it.
TEST_F(BlobHeal, DownloadTakesThePointersPlaceOnlyWhole) {
    blobs::BlobPointer pointer = pointer_of(bytes);
    for (const bool broken : {true, false}) {
        SCOPED_TRACE(broken ? "cut by the network" : "whole");
        write(root / "media/big.bin", pointer.text());
        // Shared by the test and the server's side of the answer. It is held by shared_ptr because
        // the registered response keeps its own copy of the lambda, beyond this turn of the loop.
        struct Gate {
            std::mutex mutex;
            std::condition_variable opened;
            bool open = false;
            int sent = 0;
        };
        auto gate = std::make_shared<Gate>();
        FakeResponse response;
        response.content_type = "application/octet-stream";
        response.cut = broken;
        // Each call gives the next piece: first 1000 bytes, then the remaining 1510 once the gate
        // opens, then nullopt for the end. Waiting on the gate holds the download half done for as
        // long as the test needs to look at it.
        response.stream = [gate, part = bytes]() -> std::optional<std::string> {
            std::unique_lock lock(gate->mutex);
            switch (gate->sent++) {
                case 0:
                    return part.substr(0, 1000);
                case 1:
                    gate->opened.wait(lock, [&] { return gate->open; });
                    return part.substr(1000);
                default:
                    return std::nullopt;
            }
        };
        world.cloud.http().on("GET", "/objects/" + pointer.sha256, response);

        std::string error;
        // The download blocks until the gate opens, so it needs its own thread. `error` is written
        // there and may be read only after the join.
        std::thread materializing([&] { error = error_of("media/big.bin", pointer); });
        const bool half_arrived = test::eventually(
            [&] {
                // Exactly one temporary file of exactly 1000 bytes proves that the first piece is
                // on disk and the second is not. If the size cannot be read, the error value
                // differs from 1000 and the poll goes on.
                std::vector<fs::path> temporary = beside(root / "media/big.bin");
                std::error_code ignored;
                return temporary.size() == 1 && fs::file_size(temporary[0], ignored) == 1000;
            },
            std::chrono::seconds(30));
        // This must not be an ASSERT: returning here would destroy a thread that is still
        // joinable, which ends the whole process, and the gate would stay shut.
        EXPECT_TRUE(half_arrived);
        EXPECT_EQ(read(root / "media/big.bin"), pointer.text()) << "part of the bytes stand in for none";
        {
            // The flag changes under the mutex, so the waiting side cannot check it and then miss
            // the wake-up.
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
        materializing.join();

        EXPECT_EQ(read(root / "media/big.bin"), broken ? pointer.text() : bytes);
        EXPECT_EQ(error == "(no error)", !broken) << error;
        EXPECT_TRUE(beside(root / "media/big.bin").empty());
    }
}

TEST_F(BlobHeal, UnknownSizeIsJudgedByTheDigestAlone) {
    blobs::BlobPointer pointer = pointer_of(bytes);
    store(pointer.sha256, bytes);

    // A size of 0 means unknown: the 2510 bytes that arrive are accepted because their digest
    // matches.
    blobs::materialize(PROJECT_ID, root, "big.bin", blobs::BlobPointer{pointer.sha256, 0});

    EXPECT_EQ(read(root / "big.bin"), bytes);
}

TEST_F(BlobHeal, PresignFailuresAreTheCloudClientsErrors) {
    blobs::BlobPointer pointer = pointer_of(bytes);
    write(root / "big.bin", pointer.text());

    world.cloud.http().on("POST", "/blobs/*", FakeResponse::json(200, R"({"href":"x"})"));
    EXPECT_EQ(error_of("big.bin", pointer), "error decoding response body: missing field `url`");

    world.cloud.http().on("POST", "/blobs/*", FakeResponse::json(503, "{}"));
    EXPECT_EQ(error_of("big.bin", pointer), "the cloud is unavailable right now (503)");

    // Signing out comes last because the two cases before it need a session to reach the scripted
    // answers.
    world.sign_out();
    EXPECT_EQ(error_of("big.bin", pointer), "auth: no session");
    EXPECT_EQ(read(root / "big.bin"), pointer.text());
}

// The heal of a project, over its files rows.
class PointerReconcile : public BlobHeal {
protected:
    void SetUp() override {
        // The base goes first because the rows below are built from `root`: its parent becomes the
        // workspace's root path and its own name the project's slug, so the two together lead back
        // to the folder.
        BlobHeal::SetUp();
        pool = db::connect(test::fresh_database_url("blob_heal"));
        db::Lease connection = pool.acquire();
        std::string workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                       {db::param(root.parent_path().string())})
                .text(0, 0);
        connection->exec(
            R"(insert into projects (id, workspace_id, name, slug) values ($1, $2, 'P', $3))",
            {db::param(PROJECT_ID), db::param(workspace_id), db::param(root.filename().string())});
        workspace = workspace::get_workspace(pool, workspace_id);
        project = workspace::get_project(pool, PROJECT_ID);
    }

    void offloaded(const std::string& rel_path, const std::string& real) {
        // Only the row is recorded and nothing is written to disk, so a path given here without a
        // write() counts as a missing file.
        watcher::upsert_blob_file(pool, PROJECT_ID, rel_path, pointer_of(real).sha256, std::string(40, 'c'));
    }

    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
};

TEST_F(PointerReconcile, HealsPointersAndMissingFilesAndLogsEachFailure) {
    const std::string other = std::string(3000, 'o');
    const std::string unknown = "bytes the store never had";
    // Still a pointer, and missing altogether: both are downloaded.
    write(root / "a/pointer.bin", pointer_of(bytes).text());
    offloaded("a/pointer.bin", bytes);
    offloaded("b/missing.bin", other);
    // Real bytes on disk: untouched.
    write(root / "c/real.bin", "edited locally");
    offloaded("c/real.bin", bytes);
    // Kept on this machine: not considered at all.
    watcher::upsert_local_only(pool, PROJECT_ID, "d/local.bin", "local:1:1", "oversize");
    // The row is given a digest whose object the store does hold, so nothing but its local-only
    // state can keep it from being downloaded.
    db::Lease(pool.acquire())
        ->exec(R"(update files set blob_sha256 = $2 where project_id = $1 and rel_path = 'd/local.bin')",
               {db::param(PROJECT_ID), db::param(pointer_of(bytes).sha256)});
    // Fails: the store answers 404.
    write(root / "e/broken.bin", pointer_of(unknown).text());
    offloaded("e/broken.bin", unknown);
    store(pointer_of(bytes).sha256, bytes);
    store(pointer_of(other).sha256, other);
    store(pointer_of(unknown).sha256, "", 404);

    testing::internal::CaptureStderr();
    std::size_t healed = blobs::reconcile_pointers(pool, workspace, project);
    std::string log = testing::internal::GetCapturedStderr();

    // Two of the five rows are healed. The failed one does not stop the pass; it leaves its
    // pointer and one log line, and the exact comparison of the log shows that the other rows add
    // nothing.
    EXPECT_EQ(healed, 2u);
    EXPECT_EQ(read(root / "a/pointer.bin"), bytes);
    EXPECT_EQ(read(root / "b/missing.bin"), other);
    EXPECT_EQ(read(root / "c/real.bin"), "edited locally");
    EXPECT_FALSE(fs::exists(root / "d/local.bin"));
    EXPECT_EQ(read(root / "e/broken.bin"), pointer_of(unknown).text());
    EXPECT_EQ(log, "blob heal: e/broken.bin not materialized: blob download failed: HTTP 404 Not Found\n");
    // Addresses are asked for pointer.bin, missing.bin and broken.bin; the edited file and the
    // local-only row cost no request.
    EXPECT_EQ(presigns(), 3u);
}

}  // namespace
}  // namespace pelko
