#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "cloud/cloud.hpp"
#include "core/unit_marks.hpp"
#include "index/moves.hpp"
#include "index/watcher.hpp"
#include "sync/blobs.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/git.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

namespace pelko {

namespace fs = std::filesystem;

namespace blobs {

namespace {

// Pieces of the streamed PUT body: a file of any size costs this much memory.
constexpr std::size_t PUT_CHUNK_SIZE = 4096;

// One PUT of a blob's bytes to the object store: a failure of it costs that one blob, which is
// marked and sent again by a later cycle.
constexpr http_client::RequestKind BLOB_UPLOAD{"object store blob upload", "blob"};

struct PresignUploadResp {
    std::optional<std::string> url;
    bool exists = false;

    static constexpr std::string_view NAME = "PresignUploadResp";
    static constexpr auto FIELDS = std::tuple{
        record::field("url", &PresignUploadResp::url),
        record::field("exists", &PresignUploadResp::exists),
    };
    static PresignUploadResp from_json(const json::Json& value) {
        return record::read<PresignUploadResp>(value);
    }
};

// Streams the file from disk, `length` bytes, hashing them on the way. The bytes were hashed
// before the presign; should the file change in between, the store would hold other bytes
// under the digest and every download of it would arrive corrupt. So the last piece is
// withheld unless the streamed bytes still hash to `digest`, which abandons the PUT.
class FileBody {
public:
    FileBody(const fs::path& path, std::uint64_t length, std::string digest)
        : path_(path), remaining_(length), digest_(std::move(digest)) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) throw Error(std::strerror(errno));
    }

    std::size_t read(char* buffer, std::size_t capacity) {
        std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, std::min(capacity, PUT_CHUNK_SIZE)));
        if (wanted == 0) return 0;
        ssize_t got = 0;
        do {
            got = ::read(fd_.get(), buffer, wanted);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw Error(std::strerror(errno));
        if (got == 0) throw Error(path_.string() + " became shorter while it was uploaded");
        remaining_ -= static_cast<std::uint64_t>(got);
        hasher_.update(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (remaining_ == 0 && hasher_.hex_digest() != digest_) {
            throw Error(path_.string() + " changed while it was uploaded");
        }
        return static_cast<std::size_t>(got);
    }

private:
    fs::path path_;
    UniqueFd fd_;
    std::uint64_t remaining_;
    std::string digest_;
    sha256::Hasher hasher_;
};

void put_file(const std::string& url, const fs::path& path, const BlobPointer& content) {
    auto body = std::make_shared<FileBody>(path, content.size, content.sha256);
    http_client::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.body_source = http_client::BodySource{
        content.size, [body](char* buffer, std::size_t capacity) { return body->read(buffer, capacity); }};
    // No time limit of its own (the cycle bounds it), but a store that stops answering altogether
    // must not hold the sync for ever.
    request.low_speed = http_client::LowSpeed{1, cloud::time_limits().stall};
    http_client::Response response;
    try {
        response = http_client::send(BLOB_UPLOAD, request);
    } catch (const http_client::TransportError& error) {
        throw sync::detail::presigned_transport_error(error, "PUT blob to R2");
    } catch (const std::exception& error) {
        throw caused_by("PUT blob to R2", error);
    }
    if (response.status < 200 || response.status > 299) {
        throw sync::detail::presigned_refusal(
            "blob upload failed: HTTP " + http_client::status_text(response.status), response);
    }
}

}  // namespace

bool upload_blob(const fs::path& path, const std::string& expected_digest, const std::string& project_id) {
    BlobPointer content = sync::detail::run_blocking<BlobPointer>("join the hashing task",
                                                                  [path] { return sha256_file(path); });
    // The watcher's next commit of the file records the new digest; that version goes then.
    if (content.sha256 != expected_digest) return false;

    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["sha256"] = content.sha256;
    request["size"] = content.size;
    auto answer = cloud::call_json_body<PresignUploadResp>(
        "POST", "/blobs/" + cloud::encode_path_segment(project_id) + "/uploads", cloud::JsonBody(request));
    if (answer.exists) return true;
    if (!answer.url) throw Error("presign returned neither url nor exists");
    put_file(*answer.url, path, content);
    return true;
}

}  // namespace blobs

namespace sync {

namespace {

// The marks of the blobs whose upload failed, per project, by path.
constexpr std::string_view UPLOAD_MARKS = "blob upload";

struct PendingBlob {
    std::string rel_path;
    std::string digest;
};

std::vector<PendingBlob> pending_blobs(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path, blob_sha256 from files where project_id = $1 and blob_sha256 is not null and blob_uploaded = false order by rel_path)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL, {db::param(project_id)});
    std::vector<PendingBlob> pending;
    for (int row = 0; row < rows.rows(); ++row) pending.push_back({rows.text(row, 0), rows.text(row, 1)});
    return pending;
}

void mark_uploaded(const db::Pool& pool, const std::string& project_id, const PendingBlob& blob) {
    static constexpr std::string_view SQL =
        R"(update files set blob_uploaded = true where project_id = $1 and rel_path = $2 and blob_sha256 = $3)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id), db::param(blob.rel_path), db::param(blob.digest)});
}

// Only a regular file reached without a symbolic link is read: the bytes a link points at
// (possibly outside the project) never reach the object store.
bool is_plain_file(const fs::path& root, const std::string& rel_path) {
    if (watcher::passes_through_link(root, rel_path)) return false;
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(root / rel_path, ignored));
}

// Whether HEAD still commits the pointer of `digest` at `rel_path`.
bool head_commits_pointer(const fs::path& root, const PendingBlob& blob) {
    git::Repository repo = with_context("open the project repo", [&] { return git::open(root); });
    std::optional<std::string> text = watcher::pointer_blob_at(*repo, blob.rel_path);
    if (!text) return false;
    std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(*text);
    return pointer && pointer->sha256 == blob.digest;
}

}  // namespace

std::vector<Error> upload_pending_blobs(const std::string& project_id, const db::Pool& pool) {
    std::vector<PendingBlob> pending = pending_blobs(pool, project_id);
    const std::string service(UPLOAD_MARKS);
    // A blob no longer pending (sent meanwhile, or no longer offloaded) has nothing left to send.
    if (pending.empty()) {
        units::forget(pool, service, project_id);
        return {};
    }
    std::set<std::string> listed;
    for (const PendingBlob& blob : pending) listed.insert(blob.rel_path);
    std::vector<units::Mark> marks = units::marks(pool, service, project_id);
    for (const units::Mark& mark : marks)
        if (!listed.contains(mark.unit)) units::clear(pool, {service, project_id, mark.unit});
    auto [workspace, project] = load_project(pool, project_id);
    fs::path root = workspace::project_root(workspace, project);

    // A blob whose request failed before is sent again once its pause is over; the others go on.
    std::set<std::string> waiting;
    for (const units::Mark& mark : marks) waiting.insert(mark.unit);
    for (const std::string& due : units::due(pool, service, project_id, marks.size() + 1)) waiting.erase(due);

    std::vector<Error> not_taken;
    for (const PendingBlob& blob : pending) {
        // Each upload is a step of its own: a cycle given up on stops between two of them.
        detail::check_not_abandoned();
        if (waiting.contains(blob.rel_path)) continue;
        bool uploaded = false;
        std::optional<Error> held;
        std::string failed;
        units::Attempted attempted = units::attempt(pool, {service, project_id, blob.rel_path}, [&] {
            bool sent = false;
            try {
                sent = is_plain_file(root, blob.rel_path) &&
                       blobs::upload_blob(root / blob.rel_path, blob.digest, project_id);
            } catch (const std::exception& e) {
                failed = full_message(e);
                throw;
            }
            if (!sent && head_commits_pointer(root, blob)) {
                // Not a failure of any request: the bytes are not on this machine to send.
                held =
                    Error("upload blob for " + blob.rel_path + ": " + blob.rel_path +
                          " no longer holds the bytes its committed pointer names — the push waits for the "
                          "next commit of the file");
                return;
            }
            uploaded = sent;
        });
        if (held) throw *held;
        if (attempted.taken) {
            if (uploaded) mark_uploaded(pool, project_id, blob);
            continue;
        }
        Error failure("upload blob for " + blob.rel_path + ": " +
                      (failed.empty() ? attempted.reason : failed));
        log::to_stderr(failure.message());
        // The account's token is no good: nothing after it would be taken either.
        if (attempted.verdict == http_client::Verdict::Reauthorise) throw failure;
        not_taken.push_back(std::move(failure));
    }
    return not_taken;
}

}  // namespace sync

}  // namespace pelko
