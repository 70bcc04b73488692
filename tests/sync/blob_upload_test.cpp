/*
 * Checks how the bytes of offloaded files reach the object store through
 * sync::upload_pending_blobs, and how they are parked and restored around it. A test commits a
 * file with offload(), which leaves a row with its digest still pending, and may then script the
 * presign or the PUT. upload() runs the pass and turns its first failure into an exception. The
 * outcome is read from three sides: the row's uploaded flag, the fake store's objects and the
 * recorded requests. Routes that depend on the digest are registered after offload() and before
 * upload().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "index/watcher.hpp"
#include "support/fake_blob_store.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "sync/blob_heal.hpp"
#include "sync/blobs.hpp"
#include "sync/sync.hpp"
#include "sync/world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::RecordedRequest;

// One byte more than 5 MiB (5 * 1024 * 1024 = 5'242'880). offload() fails the test if a commit of
// this size is not turned into a blob.
constexpr std::size_t OFFLOADED = 5'242'881;

// Bytes that compress badly and differ per seed, so a swapped or truncated body shows.
std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The same size and seed give the same bytes on every run. The state must not start at zero,
    // since the shifts and xors would then yield nothing but zero bytes; that takes a seed equal
    // to the constant.
    std::uint32_t state = 2463534242u ^ seed;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// Offloaded files of the project, committed as pointers by the real watcher, and the object
// store behind the fake cloud.
class BlobUpload : public test::SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        // Emplaced once the world is set up. Tests that call SetUp again for each case get a new
        // store with nothing in it.
        store.emplace(cloud.cloud);
    }

    // Commits an offloaded file; gives its digest.
    std::string offload(const std::string& rel_path, const std::string& bytes) {
        watcher::ChangeOutcome outcome = commit(rel_path, bytes);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the empty digest lets the test run on.
        EXPECT_TRUE(outcome.file.blob_sha256) << rel_path << " was not offloaded";
        return outcome.file.blob_sha256.value_or("");
    }

    // This is the row's own view, which can differ from the store's: a blob may be marked without
    // a PUT, or be sent and stay pending.
    bool uploaded(const std::string& rel_path) {
        return column(R"(select blob_uploaded::text from files where project_id = $1 and rel_path = $2)",
                      rel_path) == "true";
    }

    std::size_t presigns() const {
        return cloud.cloud.http().count("POST", "/blobs/" + project.id + "/uploads");
    }

    // The upload pass; its first failure, if any, thrown.
    void upload() {
        std::vector<Error> failed = sync::upload_pending_blobs(project.id, pool);
        // Later failures are dropped, so a test that expects several has to call
        // upload_pending_blobs itself.
        if (!failed.empty()) throw failed.front();
    }

    std::optional<test::FakeBlobStore> store;
};

TEST_F(BlobUpload, NothingPendingMeansNoLookupAndNoCall) {
    // No project has this id. The pass must find nothing pending and return before it looks the
    // project up, or the lookup would fail.
    EXPECT_NO_THROW(sync::upload_pending_blobs("5d1c7c3e-0000-4000-8000-000000000000", pool));
    commit("a.md", "small\n");
    upload();
    EXPECT_TRUE(cloud.cloud.http().requests().empty());
}

TEST_F(BlobUpload, StoreReceivesTheExactBytesStreamedWithoutOurAuthorization) {
    // 6 * 1024 * 1024 = 6291456, the number expected both in the presign body and in the PUT's
    // content-length.
    const std::string bytes = noise(6 * 1024 * 1024, 1);
    std::string digest = offload("media/big.bin", bytes);

    upload();

    EXPECT_TRUE(uploaded("media/big.bin"));
    EXPECT_EQ(store->object(digest), bytes);
    auto presign = cloud.cloud.http().requests("POST", "/blobs/" + project.id + "/uploads");
    ASSERT_EQ(presign.size(), 1u);
    EXPECT_EQ(presign[0].body, R"({"sha256":")" + digest + R"(","size":6291456})");
    auto put = cloud.cloud.http().requests("PUT", "/store/" + digest);
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(put[0].header("content-length"), "6291456");
    EXPECT_FALSE(put[0].header("authorization"));

    // The bytes come back the same way: a teammate's machine downloads them without a bearer.
    fs::remove(folder / "media/big.bin");
    blobs::materialize(project.id, folder, "media/big.bin", blobs::BlobPointer{digest, bytes.size()});
    EXPECT_EQ(test::read_file(folder / "media/big.bin"), bytes);
    // One GET shows that the bytes came from the store and not from a copy left on this machine.
    auto get = cloud.cloud.http().requests("GET", "/store/" + digest);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_FALSE(get[0].header("authorization"));
}

TEST_F(BlobUpload, SecondPresignFailingCostsThatBlobAlone) {
    offload("a.bin", noise(OFFLOADED, 1));
    offload("b.bin", noise(OFFLOADED, 2));
    offload("c.bin", noise(OFFLOADED, 3));
    // The counter picks the blob by order of asking: a.bin is 1, b.bin is 2 and gets the 500,
    // c.bin is 3. The expected error depends on the pass going through the paths in that order.
    int asked = 0;
    std::string store_url = cloud.cloud.base_url();
    cloud.cloud.http().on("POST", "/blobs/*", [&](const RecordedRequest& request) {
        if (++asked == 2) return FakeResponse::json(500, R"({"message":"presign broke"})");
        std::string digest = nlohmann::json::parse(request.body).at("sha256");
        return FakeResponse::json(
            200, nlohmann::json{{"url", store_url + "/store/" + digest + "?sig=" + store->secret()},
                                {"exists", false}}
                     .dump());
    });

    EXPECT_EQ(error_of([&] { upload(); }), "upload blob for b.bin: presign broke");

    EXPECT_TRUE(uploaded("a.bin"));
    EXPECT_FALSE(uploaded("b.bin"));
    EXPECT_TRUE(uploaded("c.bin"));
    // All three addresses were asked for although the second failed, and two bodies reached the
    // store.
    EXPECT_EQ(presigns(), 3u);
    EXPECT_EQ(store->puts(), 2u);
}

TEST_F(BlobUpload, PresignAnswersDecideWhetherBytesAreSent) {
    // `marked` is the row's flag after the pass, and `puts` the uploads counted by the fake store
    // itself. A null `arrange` means that the case needs no extra setup.
    struct Case {
        const char* name;
        std::function<FakeResponse(const std::string& digest)> answer;
        std::function<void(test::SyncWorld&)> arrange;
        std::string error;
        bool marked;
        std::size_t puts;
    };
    // The cloud's address and the store's secret are read when the answer is made, not when the
    // table is built, so the answer fits the world that each case sets up anew.
    auto presigned = [&](const std::string& digest, bool exists) {
        return FakeResponse::json(200, nlohmann::json{{"url", cloud.cloud.base_url() + "/store/" + digest +
                                                                  "?sig=" + store->secret()},
                                                      {"exists", exists}}
                                           .dump());
    };
    // With `exists` true the blob is marked without sending a byte, even though an address came
    // along. In the last case the PUT is answered by the test's own route, so the store's count
    // stays 0 although a request was made.
    const Case cases[] = {
        {"exists, with a url", [&](const std::string& d) { return presigned(d, true); }, nullptr,
         "(no error)", true, 0},
        {"neither",
         [](const std::string&) { return FakeResponse::json(200, R"({"exists":false,"url":null})"); },
         nullptr, "upload blob for big.bin: presign returned neither url nor exists", false, 0},
        {"no exists member", [](const std::string&) { return FakeResponse::json(200, R"({"url":"x"})"); },
         nullptr, "upload blob for big.bin: error decoding response body: missing field `exists`", false, 0},
        {"store refuses the PUT", [&](const std::string& d) { return presigned(d, false); },
         [](test::SyncWorld& w) { w.cloud.cloud.http().on("PUT", "/store/*", FakeResponse::json(403, "")); },
         "upload blob for big.bin: blob upload failed: HTTP 403 Forbidden", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new world, so no row or failure of the previous one carries over. The
        // first turn tears down the world the framework made, and the last one is left for the
        // framework to tear down.
        test::SyncWorld::TearDown();
        SetUp();
        std::string digest = offload("big.bin", noise(OFFLOADED, 7));
        // The digest is copied into the handler because the string ends with this turn of the
        // loop, while the route stays until the world is torn down. The case outlives both.
        cloud.cloud.http().on("POST", "/blobs/*",
                              [&c, digest](const RecordedRequest&) { return c.answer(digest); });
        if (c.arrange) c.arrange(*this);

        EXPECT_EQ(error_of([&] { upload(); }), c.error);

        EXPECT_EQ(uploaded("big.bin"), c.marked);
        EXPECT_EQ(store->puts(), c.puts);
    }
}

TEST_F(BlobUpload, UnreachableStoreNeverRepeatsThePresignedAddress) {
    offload("big.bin", noise(OFFLOADED, 4));
    // Nothing is expected to listen on port 1, so the connection itself fails. Transport errors
    // tend to quote the address, and this one contains the signature.
    const std::string address = "http://127.0.0.1:1/store/abc?sig=" + store->secret();
    cloud.cloud.http().on(
        "POST", "/blobs/*",
        FakeResponse::json(200, nlohmann::json{{"url", address}, {"exists", false}}.dump()));

    testing::internal::CaptureStderr();
    std::string error = error_of([&] { upload(); });
    std::string log = testing::internal::GetCapturedStderr();

    // The reason stays readable from its prefix on, but neither the path nor the signature may
    // appear in the error, nor the signature in the log.
    EXPECT_EQ(error.rfind("upload blob for big.bin: PUT blob to R2: ", 0), 0u) << error;
    EXPECT_EQ(error.find(store->secret()), std::string::npos) << error;
    EXPECT_EQ(error.find("/store/abc"), std::string::npos) << error;
    EXPECT_EQ(log.find(store->secret()), std::string::npos) << log;
}

// A pending row whose bytes are gone from the working file may be passed over only when the
// history no longer points at them; otherwise the push would publish a pointer nobody can fetch.
TEST_F(BlobUpload, PointerStillCommittedWithoutItsBytesHoldsThePush) {
    const std::string held =
        "upload blob for big.bin: big.bin no longer holds the bytes its committed pointer "
        "names — the push waits for the next commit of the file";
    struct Case {
        const char* name;
        std::function<void(BlobUpload&)> arrange;
        std::string error;
    };
    // The three held cases differ in what is at the path, while HEAD still names the blob. In the
    // last one the deletion is committed too, so no one can pull that pointer and the row is
    // passed over without an error.
    const Case cases[] = {
        {"file deleted, pointer still at HEAD", [](BlobUpload& w) { fs::remove(w.folder / "big.bin"); },
         held},
        {"file overwritten, old pointer still at HEAD",
         [](BlobUpload& w) { test::write_file(w.folder / "big.bin", noise(OFFLOADED, 99)); }, held},
        {"file replaced by a link",
         [](BlobUpload& w) {
             // The right bytes can still be reached through the link, yet the push is held: a link
             // does not count as the file holding them.
             fs::path outside = test::temp_dir("outside") / "big.bin";
             fs::rename(w.folder / "big.bin", outside);
             fs::create_symlink(outside, w.folder / "big.bin");
         },
         held},
        {"file deleted and gone from HEAD",
         [](BlobUpload& w) {
             fs::remove(w.folder / "big.bin");
             test::run_git({"-C", w.folder.string(), "rm", "--cached", "--quiet", "big.bin"});
             test::run_git({"-C", w.folder.string(), "-c", "user.name=A", "-c", "user.email=a@example.com",
                            "commit", "--quiet", "-m", "gone"});
         },
         "(no error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SyncWorld::TearDown();
        SetUp();
        offload("big.bin", noise(OFFLOADED, 5));
        c.arrange(*this);

        EXPECT_EQ(error_of([&] { upload(); }), c.error);

        // The row stays pending in all four cases, including the one that reports no error. No
        // address is asked for either, so the decision falls before the cloud is involved.
        EXPECT_FALSE(uploaded("big.bin"));
        EXPECT_EQ(presigns(), 0u);
    }
}

TEST_F(BlobUpload, FileChangedBetweenHashAndPutNeverReachesTheStoreUnderTheOldDigest) {
    std::string digest = offload("big.bin", noise(OFFLOADED, 8));
    std::string store_url = cloud.cloud.base_url();
    // The file is rewritten (same size, other bytes) after it was hashed, while the upload
    // address is being asked for.
    cloud.cloud.http().on("POST", "/blobs/*", [&](const RecordedRequest&) {
        // The size is the same, so comparing lengths would miss the change and the store would
        // hold seed 9's bytes under seed 8's digest.
        test::write_file(folder / "big.bin", noise(OFFLOADED, 9));
        return FakeResponse::json(
            200, nlohmann::json{{"url", store_url + "/store/" + digest + "?sig=" + store->secret()},
                                {"exists", false}}
                     .dump());
    });

    EXPECT_EQ(error_of([&] { upload(); }),
              "upload blob for big.bin: PUT blob to R2: " + (folder / "big.bin").string() +
                  " changed while it was uploaded");

    // No object at all may exist under the digest: an aborted PUT must not leave a partial or
    // altered one.
    EXPECT_EQ(store->object(digest), std::nullopt);
    EXPECT_FALSE(uploaded("big.bin"));
}

TEST_F(BlobUpload, RowRecordedAgainDuringTheUploadStaysPending) {
    std::string digest = offload("big.bin", noise(OFFLOADED, 6));
    // While the PUT is answered, the watcher records a newer version of the file.
    cloud.cloud.http().on("PUT", "/store/*", [&](const RecordedRequest&) {
        // The new digest differs from the one being sent, so marking the row by its path alone
        // would declare the newer bytes uploaded when the store never got them.
        db::Lease(pool.acquire())
            ->exec(R"(update files set blob_sha256 = $2 where project_id = $1 and rel_path = 'big.bin')",
                   {db::param(project.id), db::param(std::string(64, 'e'))});
        return FakeResponse::json(200, "");
    });

    // The pass itself reports no failure, since the old bytes did arrive; the row just has to wait
    // for the next pass.
    upload();

    EXPECT_FALSE(uploaded("big.bin"));
}

// The bytes stay at the working path too, until the caller puts the pointer text there: a kill
// in between leaves them in both places, never in neither.
TEST_F(BlobUpload, ParkingPutsTheBytesIntoTheCacheButNeverThroughALink) {
    // This is not the digest of "real bytes", so the entry that appears under it shows that
    // parking files the bytes under the name it is given.
    const std::string digest = std::string(64, 'a');
    test::write_file(folder / "big.bin", "real bytes");
    test::write_file(folder / ".git/tavlin-blob-cache" / digest, "older entry");

    // An entry already in the cache under that name is replaced, not kept.
    blobs::park_real_bytes(folder, folder / "big.bin", digest);

    EXPECT_EQ(test::read_file(folder / "big.bin"), "real bytes");
    EXPECT_EQ(test::read_file(folder / ".git/tavlin-blob-cache" / digest), "real bytes");

    // A cache folder that leads elsewhere is refused, and nothing moves.
    fs::path outside = test::temp_dir("outside-cache");
    fs::remove_all(folder / ".git/tavlin-blob-cache");
    fs::create_directory_symlink(outside, folder / ".git/tavlin-blob-cache");
    test::write_file(folder / "big.bin", "real bytes");
    // The error names the path relative to the project folder, and the checks after it show that
    // the working file is intact and the link's target still empty.
    EXPECT_EQ(error_of([&] { blobs::park_real_bytes(folder, folder / "big.bin", digest); }),
              "refusing to write through symbolic link .git/tavlin-blob-cache/" + digest);
    EXPECT_EQ(test::read_file(folder / "big.bin"), "real bytes");
    EXPECT_TRUE(fs::is_empty(outside));

    // So is a restore whose working path or cache lies behind a link.
    const std::string bytes = "restored";
    // A true digest is needed here and the store holds the object, so the restore has no other
    // reason to fail than the link.
    blobs::BlobPointer pointer{watcher::hash_content(bytes), bytes.size()};
    store->put_object(pointer.sha256, bytes);
    EXPECT_EQ(error_of([&] { blobs::materialize(project.id, folder, "restored.bin", pointer); }),
              "refusing to write through symbolic link .git/tavlin-blob-cache/" + pointer.sha256);
    // Removes the link itself, not the folder it leads to. With the cache path free of links, the
    // next refusal can come only from the working path.
    fs::remove(folder / ".git/tavlin-blob-cache");
    fs::path elsewhere = test::temp_dir("outside-folder");
    fs::create_directory_symlink(elsewhere, folder / "linked");
    EXPECT_EQ(error_of([&] { blobs::materialize(project.id, folder, "linked/restored.bin", pointer); }),
              "refusing to write through symbolic link linked/restored.bin");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Both restores were refused before an address was asked for, so a path behind a link costs no
    // request.
    EXPECT_EQ(cloud.cloud.http().count("POST", "/blobs/" + project.id + "/downloads"), 0u);
}

}  // namespace
}  // namespace pelko
