#include "sync/blob_heal.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "cloud/cloud.hpp"
#include "core/unit_marks.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "sync/sync_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::blobs {

namespace {

namespace fs = std::filesystem;

// One GET of a blob's bytes from the object store: a failure of it costs that one blob, which is
// marked and brought back by a later heal.
constexpr http_client::RequestKind BLOB_DOWNLOAD{"object store blob download", "blob"};

// The marks of the blobs the heal could not bring back, per project, by path.
constexpr std::string_view HEAL_MARKS = "blob download";

// The answer of the download presign: the address of one GET of the bytes.
struct PresignDownloadResp {
    std::string url;

    static constexpr std::string_view NAME = "PresignDownloadResp";
    static constexpr auto FIELDS = std::tuple{record::field("url", &PresignDownloadResp::url)};
    static PresignDownloadResp from_json(const json::Json& value) {
        return record::read<PresignDownloadResp>(value);
    }
};

// The blob cache holds one copy per digest, so two restores of identical bytes (two pulled files
// with the same content) would both reach for it at once. They take turns instead: a restore
// holds its digest from the cache test to the final rename.
class DigestTurns {
public:
    class Turn {
    public:
        Turn(DigestTurns& turns, std::string digest) : turns_(turns), digest_(std::move(digest)) {
            std::unique_lock lock(turns_.mutex_);
            turns_.released_.wait(lock, [&] { return !turns_.busy_.contains(digest_); });
            turns_.busy_.insert(digest_);
        }
        ~Turn() {
            {
                std::lock_guard lock(turns_.mutex_);
                turns_.busy_.erase(digest_);
            }
            turns_.released_.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        DigestTurns& turns_;
        std::string digest_;
    };

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> busy_;
};

DigestTurns& digest_turns() {
    static DigestTurns turns;
    return turns;
}

Error system_error(const std::string& message, int code) { return Error(message, {std::strerror(code)}); }

bool something_at(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::status(path, ignored));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Creates the folder with every missing parent (0777 before the umask, the library's default).
void create_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error("create folder " + folder.string(), {error.message()});
}

void move_into_place(const fs::path& from, const fs::path& to) {
    create_folders(to.parent_path());
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw system_error("move " + from.string() + " to " + to.string(), errno);
    }
}

// The parked copy is used only when its bytes are the ones the pointer names; a copy that
// does not match (or cannot be read) is thrown away and the bytes are downloaded.
bool restore_from_cache(const fs::path& cached, const fs::path& destination, const BlobPointer& pointer) {
    if (!something_at(cached)) return false;
    std::optional<BlobPointer> found;
    try {
        found = sha256_file(cached);
    } catch (const Error&) {
        // An unreadable copy is one that does not match: it is replaced by a download.
    }
    if (found && found->sha256 == pointer.sha256) {
        move_into_place(cached, destination);
        return true;
    }
    remove_quietly(cached);
    return false;
}

Error corrupt(const BlobPointer& pointer) {
    return Error("blob " + pointer.sha256 + " arrived corrupt (sha/size mismatch) — will retry next cycle");
}

// Streams the GET's body straight into the open file `fd`, hashing it on the way; the bytes are
// never held whole. Gives the digest and size of what arrived.
BlobPointer download_to(const std::string& url, int fd, const fs::path& file, const BlobPointer& wanted) {
    std::optional<Error> write_error;
    sha256::Hasher hasher;
    std::uint64_t size = 0;

    http_client::Request request;
    request.method = "GET";
    request.url = url;
    // An answer outside 2xx is the store's error page, not the blob: it is kept (its start) to
    // say why, never written into the file.
    std::optional<std::uint16_t> refused;
    std::string error_page;
    request.on_head = [&](const http_client::Response& head) {
        if (head.status < 200 || head.status > 299) refused = head.status;
    };
    request.on_chunk = [&](std::string_view chunk) {
        if (refused) {
            if (error_page.size() < http_client::MAX_ERROR_BODY_BYTES)
                error_page.append(chunk.substr(0, http_client::MAX_ERROR_BODY_BYTES - error_page.size()));
            return true;
        }
        hasher.update(chunk);
        size += chunk.size();
        while (!chunk.empty()) {
            ssize_t put = ::write(fd, chunk.data(), chunk.size());
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                write_error = system_error("write " + file.string(), errno);
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    };
    // A download of any length has no time limit, but one that stops moving ends; and a store that
    // sends more than the pointer announced is not sending the blob.
    request.low_speed = http_client::LowSpeed{1, cloud::time_limits().stall};
    if (wanted.size != 0) request.max_streamed = wanted.size;

    http_client::Response response;
    try {
        response = http_client::send(BLOB_DOWNLOAD, request);
    } catch (const http_client::TransportError& error) {
        if (write_error) throw *write_error;
        throw sync::detail::presigned_transport_error(error, "GET blob from R2");
    }
    if (write_error) throw *write_error;
    // What arrived with an error status is the store's error page, not the blob.
    if (response.status < 200 || response.status > 299) {
        response.body = std::move(error_page);
        response.body_error.reset();
        throw sync::detail::presigned_refusal(
            "blob download failed: HTTP " + http_client::status_text(response.status), response);
    }
    // More bytes than the pointer names are not its blob, whatever they are.
    if (response.body_error && wanted.size != 0 &&
        response.body_error->message().find(" is larger than ") != std::string::npos)
        throw corrupt(wanted);
    // The transport's text names the address, which carries the store's signature.
    if (response.body_error) throw sync::detail::presigned_refusal("GET blob from R2", response);
    return BlobPointer{hasher.hex_digest(), size};
}

}  // namespace

void materialize(const std::string& project_id, const fs::path& root, const std::string& rel_path,
                 const BlobPointer& pointer) {
    fs::path destination = root / rel_path;
    // Checked before anything is read or moved: a restore through a link would replace
    // whatever the link points at, possibly outside the project.
    const std::string cache_entry = std::string(BLOB_CACHE_DIR) + "/" + pointer.sha256;
    check_writable(root, rel_path);
    check_writable(root, cache_entry);
    DigestTurns::Turn turn(digest_turns(), pointer.sha256);
    if (something_at(destination) && !read_pointer(destination)) return;

    fs::path cache = root / BLOB_CACHE_DIR;
    if (restore_from_cache(cache / pointer.sha256, destination, pointer)) return;

    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["sha256"] = pointer.sha256;
    auto presign = cloud::call_json_body<PresignDownloadResp>(
        "POST", "/blobs/" + cloud::encode_path_segment(project_id) + "/downloads", cloud::JsonBody(request));

    // The bytes arrive in a file beside the pointer text, which they replace only once they are
    // whole and checked: a kill or a broken download leaves the pointer, never part of the bytes.
    create_folders(destination.parent_path());
    std::optional<atomic_file::Failure> failure = atomic_file::try_replace_with(
        destination,
        [&](int fd) {
            BlobPointer arrived = download_to(presign.url, fd, destination, pointer);
            if (arrived.sha256 != pointer.sha256 || (pointer.size != 0 && arrived.size != pointer.size))
                throw corrupt(pointer);
        },
        {.durability = atomic_file::Durability::Synced});
    if (failure) throw system_error("write " + destination.string(), failure->code);
}

std::size_t reconcile_pointers(const db::Pool& pool, const workspace::Workspace& workspace,
                               const workspace::Project& project) {
    // The downloads ask the cloud with the signed-in session: a project of another organisation
    // waits for its own.
    const workspace::RowWork work(pool, project.id);
    if (work.apart()) return 0;
    static constexpr std::string_view SQL =
        R"(select rel_path, blob_sha256 from files where project_id = $1 and blob_sha256 is not null and local_only = false)";
    fs::path root = workspace::project_root(workspace, project);
    db::Result rows = [&] {
        db::Lease connection = pool.acquire();
        return connection->exec(SQL, {db::param(project.id)});
    }();

    // A blob that failed before is asked for again once its pause is over; the others of the
    // project go on meanwhile.
    const std::string service(HEAL_MARKS);
    std::set<std::string> marked;
    for (const units::Mark& mark : units::marks(pool, service, project.id)) marked.insert(mark.unit);
    std::set<std::string> waiting = marked;
    for (const std::string& due : units::due(pool, service, project.id, marked.size() + 1))
        waiting.erase(due);

    // A file no longer offloaded (or gone from the project) has nothing left to bring back.
    std::set<std::string> listed;
    for (int row = 0; row < rows.rows(); ++row) listed.insert(rows.text(row, 0));
    for (const std::string& unit : marked)
        if (!listed.contains(unit)) units::clear(pool, {service, project.id, unit});

    std::size_t healed = 0;
    for (int row = 0; row < rows.rows(); ++row) {
        std::string rel_path = rows.text(row, 0);
        fs::path path = root / rel_path;
        std::optional<BlobPointer> on_disk = read_pointer(path);
        if (something_at(path) && !on_disk) {
            // Its bytes are back, by whatever way they came.
            if (marked.contains(rel_path)) units::clear(pool, {service, project.id, rel_path});
            continue;
        }
        if (waiting.contains(rel_path)) continue;
        // A missing file has no pointer to say its size; 0 makes the digest the only check.
        BlobPointer wanted{rows.text(row, 1), on_disk ? on_disk->size : 0};
        units::Attempted attempted = units::attempt(pool, {service, project.id, rel_path}, [&] {
            try {
                materialize(project.id, root, rel_path, wanted);
            } catch (const std::exception& e) {
                log::to_stderr("blob heal: " + rel_path + " not materialized: " + full_message(e));
                throw;
            }
        });
        if (attempted.taken) ++healed;
        // The account's token is no good even refreshed: no file after it would be brought back,
        // and each is tried by the next heal.
        if (attempted.verdict == http_client::Verdict::Reauthorise) break;
    }
    return healed;
}

}  // namespace pelko::blobs
