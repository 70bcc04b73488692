#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/unit_marks.hpp"
#include "index/watcher.hpp"
#include "support/fake_blob_store.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "sync/blob_heal.hpp"
#include "sync/blobs.hpp"
#include "sync/sync.hpp"
#include "sync/world.hpp"

// The object store's transfers, walked through the table of faults: each fault on the bytes of
// one blob among good ones, once and then lasting. The other blobs all arrive, the failed one is
// marked with its reason and not asked again before its pause is over, and it arrives on the
// first pass after that once the fault is gone.
namespace pelko {
namespace {

WALKS_KIND("object store blob download");
WALKS_KIND("object store blob upload");

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_client::Verdict;
using test::FakeResponse;
using test::Fault;

constexpr std::size_t OFFLOADED = 5'242'881;
const std::vector<std::string> BLOBS = {"a.bin", "b.bin", "c.bin"};
const std::string FAULTY = "b.bin";

// Bytes that differ per seed, so a swapped body shows.
std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u ^ seed;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return bytes;
}

FakeResponse bytes_answer(std::string bytes) {
    FakeResponse response;
    response.content_type = "application/octet-stream";
    response.body = std::move(bytes);
    return response;
}

// The bytes' own form of the answer faults that edit a field: other bytes than the blob's.
std::string other_byte(const std::string& body) {
    std::string edited = body;
    if (!edited.empty()) edited[0] = static_cast<char>(edited[0] ^ 1);
    return edited;
}

std::string nul_byte(const std::string& body) {
    std::string edited = body;
    if (edited.size() > 1) edited[1] = edited[1] == '\0' ? '\x01' : '\0';
    return edited;
}

// What one pass does to the faulty blob: taken, or marked with this verdict.
using Expected = std::map<Fault, std::optional<Verdict>>;

class BlobFaultWalk : public test::SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        store.emplace(cloud.cloud);
    }

    std::vector<units::Mark> marks(const std::string& service) {
        return units::marks(pool, service, project.id);
    }

    // The pause of every mark of the service over, as if its time had come.
    void pause_over(const std::string& service) {
        db::Lease(pool.acquire())
            ->exec(R"(update unit_marks set retry_at = now() where service = $1 and owner = $2)",
                   {db::param(service), db::param(project.id)});
    }

    void check_mark(const std::string& service, Verdict verdict) {
        std::vector<units::Mark> found = marks(service);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].unit, FAULTY);
        EXPECT_EQ(found[0].verdict, verdict) << found[0].reason;
        EXPECT_FALSE(found[0].reason.empty());
        // The store's address carries its signature.
        EXPECT_EQ(found[0].reason.find(store->secret()), std::string::npos) << found[0].reason;
        EXPECT_EQ(found[0].reason.find("/store/"), std::string::npos) << found[0].reason;
    }

    std::size_t store_requests(const std::string& method, const std::string& digest) const {
        return cloud.cloud.http().count(method, "/store/" + digest);
    }

    std::optional<test::FakeBlobStore> store;
    // A stall outlasts the limit, shortened so that the walk does not wait out the real one.
    cloud::ScopedTimeLimits limits{{.call = 5s, .upload = 5s, .stall = 1s}};
};

TEST_F(BlobFaultWalk, EveryFaultOfADownloadCostsThatBlobAlone) {
    const Expected expected = {
        // A presigned address carries its own signature: the store's 401 asks for a new address
        // later, not for a new token.
        {Fault::Unauthorized, Verdict::RetryLater},
        {Fault::Forbidden, Verdict::Refused},
        {Fault::RateLimited, Verdict::RetryLater},
        {Fault::NotFound, Verdict::Refused},
        {Fault::TooManyRequests, Verdict::RetryLater},
        {Fault::InternalError, Verdict::RetryLater},
        {Fault::Unavailable, Verdict::RetryLater},
        {Fault::Hang, Verdict::RetryLater},
        {Fault::CutBody, Verdict::RetryLater},
        // Whatever else arrives is not the blob its pointer names.
        {Fault::NotJson, Verdict::Refused},
        {Fault::WrongType, Verdict::Refused},
        {Fault::NulInId, Verdict::Refused},
        {Fault::LargerThanAnnounced, Verdict::Refused},
    };
    const std::string service = "blob download";
    std::map<std::string, std::string> real;
    for (std::size_t i = 0; i < BLOBS.size(); ++i) {
        real[BLOBS[i]] = noise(3000 + i, static_cast<unsigned>(i));
        blobs::BlobPointer pointer{watcher::hash_content(real[BLOBS[i]]), real[BLOBS[i]].size()};
        watcher::upsert_blob_file(pool, project.id, BLOBS[i], pointer.sha256, std::string(40, 'c'));
        store->put_object(pointer.sha256, real[BLOBS[i]]);
    }
    const std::string digest = watcher::hash_content(real[FAULTY]);

    for (const test::FaultCase& fault : test::all_faults()) {
        for (bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            units::forget(pool, service, project.id);
            for (const std::string& blob : BLOBS)
                test::write_file(
                    folder / blob,
                    blobs::BlobPointer{watcher::hash_content(real[blob]), real[blob].size()}.text());
            store->answer_instead(
                "GET", digest,
                test::fault_answer(fault.fault, bytes_answer(real[FAULTY]),
                                   fault.fault == Fault::WrongType ? other_byte : nul_byte, 3s),
                lasting);
            const std::optional<Verdict> verdict = expected.at(fault.fault);

            testing::internal::CaptureStderr();
            std::size_t healed = blobs::reconcile_pointers(pool, workspace, project);
            testing::internal::GetCapturedStderr();

            EXPECT_EQ(test::read_file(folder / "a.bin"), real["a.bin"]);
            EXPECT_EQ(test::read_file(folder / "c.bin"), real["c.bin"]);
            ASSERT_TRUE(verdict);
            EXPECT_EQ(healed, 2u);
            // The pointer stays where the bytes did not arrive whole.
            EXPECT_TRUE(blobs::read_pointer(folder / FAULTY));
            check_mark(service, *verdict);

            // Before its pause is over the blob is not asked for again.
            const std::size_t asked = store_requests("GET", digest);
            testing::internal::CaptureStderr();
            EXPECT_EQ(blobs::reconcile_pointers(pool, workspace, project), 0u);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(store_requests("GET", digest), asked);

            // Its pause over and the fault gone, it arrives and its mark goes.
            store->clear_faults();
            pause_over(service);
            EXPECT_EQ(blobs::reconcile_pointers(pool, workspace, project), 1u);
            EXPECT_EQ(test::read_file(folder / FAULTY), real[FAULTY]);
            EXPECT_TRUE(marks(service).empty());
        }
    }
}

TEST_F(BlobFaultWalk, EveryFaultOfAnUploadCostsThatBlobAloneAndHoldsThePushUntilItIsSent) {
    // Only the status tells the upload's outcome: the store's body is never read.
    const Expected expected = {
        {Fault::Unauthorized, Verdict::RetryLater},
        {Fault::Forbidden, Verdict::Refused},
        {Fault::RateLimited, Verdict::RetryLater},
        {Fault::NotFound, Verdict::Refused},
        {Fault::TooManyRequests, Verdict::RetryLater},
        {Fault::InternalError, Verdict::RetryLater},
        {Fault::Unavailable, Verdict::RetryLater},
        {Fault::Hang, Verdict::RetryLater},
        {Fault::CutBody, std::nullopt},
        {Fault::NotJson, std::nullopt},
        {Fault::WrongType, std::nullopt},
        {Fault::NulInId, std::nullopt},
        {Fault::LargerThanAnnounced, std::nullopt},
    };
    const std::string service = "blob upload";
    std::map<std::string, std::string> digests;
    for (std::size_t i = 0; i < BLOBS.size(); ++i) {
        watcher::ChangeOutcome outcome = commit(BLOBS[i], noise(OFFLOADED, static_cast<unsigned>(i)));
        ASSERT_TRUE(outcome.file.blob_sha256);
        digests[BLOBS[i]] = *outcome.file.blob_sha256;
    }
    auto uploaded = [&](const std::string& rel_path) {
        return column(R"(select blob_uploaded::text from files where project_id = $1 and rel_path = $2)",
                      rel_path) == "true";
    };

    for (const test::FaultCase& fault : test::all_faults()) {
        for (bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            // A store that holds none of them, and every blob pending again.
            store.emplace(cloud.cloud);
            units::forget(pool, service, project.id);
            db::Lease(pool.acquire())
                ->exec(
                    R"(update files set blob_uploaded = false where project_id = $1 and blob_sha256 is not null)",
                    {db::param(project.id)});
            // The transport judges a stall by its speed over the last few seconds, which the
            // upload itself keeps high at first: the hang outlasts that window.
            store->answer_instead(
                "PUT", digests[FAULTY],
                test::fault_answer(fault.fault, FakeResponse::json(200, "{}"),
                                   fault.fault == Fault::WrongType ? other_byte : nul_byte, 12s),
                lasting);
            const std::optional<Verdict> verdict = expected.at(fault.fault);

            testing::internal::CaptureStderr();
            std::vector<Error> failed = sync::upload_pending_blobs(project.id, pool);
            testing::internal::GetCapturedStderr();

            EXPECT_TRUE(uploaded("a.bin"));
            EXPECT_TRUE(uploaded("c.bin"));
            EXPECT_EQ(store->object(digests["c.bin"]), noise(OFFLOADED, 2));
            if (!verdict) {
                EXPECT_TRUE(failed.empty());
                EXPECT_TRUE(uploaded(FAULTY));
                EXPECT_TRUE(marks(service).empty());
                continue;
            }
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].message().rfind("upload blob for " + FAULTY + ": ", 0), 0u)
                << failed[0].message();
            EXPECT_FALSE(uploaded(FAULTY));
            check_mark(service, *verdict);

            // Before its pause is over the blob is not sent again.
            const std::size_t sent = store_requests("PUT", digests[FAULTY]);
            EXPECT_TRUE(sync::upload_pending_blobs(project.id, pool).empty());
            EXPECT_EQ(store_requests("PUT", digests[FAULTY]), sent);

            // Its pause over and the fault gone, it is sent and its mark goes.
            store->clear_faults();
            pause_over(service);
            EXPECT_TRUE(sync::upload_pending_blobs(project.id, pool).empty());
            EXPECT_TRUE(uploaded(FAULTY));
            EXPECT_EQ(store->object(digests[FAULTY]), noise(OFFLOADED, 1));
            EXPECT_TRUE(marks(service).empty());
        }
    }

    // A blob the store keeps refusing holds the project's push, since a teammate who pulled its
    // pointer first would have a file with no bytes; the blobs beside it are sent, its mark waits
    // in the project's status, and the push goes once the store takes it.
    store.emplace(cloud.cloud);
    units::forget(pool, service, project.id);
    db::Lease(pool.acquire())
        ->exec(R"(update files set blob_uploaded = false where project_id = $1 and blob_sha256 is not null)",
               {db::param(project.id)});
    store->answer_instead("PUT", digests[FAULTY],
                          test::fault_answer(Fault::Forbidden, FakeResponse::json(200, "{}")), true);
    identity::get_or_create_identity(pool, author.name, author.email);
    push();
    const std::string pushed = remote_git({"rev-parse", "master"});
    commit("d.md", "after the blobs\n");
    testing::internal::CaptureStderr();
    const std::string postponed = error_of([&] { sync::sync_project(pool, project.id); });
    testing::internal::GetCapturedStderr();
    EXPECT_NE(postponed.find("push postponed"), std::string::npos) << postponed;
    EXPECT_EQ(remote_git({"rev-parse", "master"}), pushed);
    EXPECT_TRUE(uploaded("a.bin"));
    EXPECT_TRUE(uploaded("c.bin"));
    EXPECT_FALSE(uploaded(FAULTY));
    EXPECT_EQ(sync::status(pool, project.id).blobs_not_sent,
              "1 blob not taken; blob b.bin: blob upload failed: HTTP 403 Forbidden");

    store->clear_faults();
    pause_over(service);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sync::sync_project(pool, project.id).kind, sync::SyncOutcome::Kind::Synced);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(remote_git({"rev-parse", "master"}), git({"rev-parse", "HEAD"}));
    EXPECT_TRUE(uploaded(FAULTY));
}

}  // namespace
}  // namespace pelko
