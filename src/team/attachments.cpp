#include "team/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "cloud/cloud.hpp"
#include "core/paths.hpp"
#include "formats/relpath.hpp"
#include "team/avatars.hpp"
#include "team/team.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::team {

namespace {

constexpr const char* OCTET_STREAM = "application/octet-stream";
constexpr std::size_t MAX_CACHED_ID_BYTES = 128;

bool cacheable_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_CACHED_ID_BYTES) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::string attachment_path(const std::string& attachment_id) {
    return "/attachments/" + enc_segment(attachment_id);
}

// The entry's data URL; none when it is missing, unreadable or holds anything else.
std::optional<std::string> cached_data_url(const std::filesystem::path& entry) {
    try {
        std::string text = atomic_file::read_contents(entry);
        if (text.starts_with("data:") && unicode::is_valid_utf8(text)) return text;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The cache folder is the user's own: made 0700, entries 0600. Each write goes through a file of
// its own beside the entry and a rename, so two misses for one id never interleave their bytes
// and a reader sees the old entry or the whole new one.
void write_cache_entry(const std::filesystem::path& entry, const std::string& data_url) {
    const std::filesystem::path dir = entry.parent_path();
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    atomic_file::try_replace(entry, data_url, {.mode = 0600});
}

}  // namespace

std::string upload_message_attachment(const std::string& bytes, const std::string& content_type) {
    const http_client::Response response = post_bytes(
        "/attachments",
        {{"Content-Type", OCTET_STREAM, false}, {"x-attachment-content-type", content_type, false}}, bytes);
    if (!success(response.status)) {
        const std::string body =
            response.body_error ? std::string() : http_client::body_prefix(response.body);
        throw cloud::answer_failed(
            "cloud /attachments returned " + status_line(response.status) + ": " + body, response);
    }
    if (response.body_error) throw *response.body_error;
    try {
        return json::ObjectReader(json::parse_strict(response.body), "Uploaded").field<std::string>("id");
    } catch (const std::exception& e) {
        throw Error("error decoding response body", {e.what()});
    }
}

DownloadedAttachment download_message_attachment(const std::string& attachment_id) {
    const std::string path = attachment_path(attachment_id);
    http_client::Response response =
        with_token_refresh([&](const std::string& token) { return send("GET", path, token, std::nullopt); });
    if (!success(response.status))
        throw cloud::answer_failed("cloud " + path + " returned " + status_line(response.status), response);
    if (response.body_error) throw *response.body_error;
    const std::optional<std::string> type = response.header("content-type");
    return {std::move(response.body), type && header_text(*type) ? *type : OCTET_STREAM};
}

std::optional<std::filesystem::path> attachment_cache_file(const std::string& attachment_id) {
    if (!cacheable_id(attachment_id)) return std::nullopt;
    return paths::app_data_dir() / "attachment-cache" / attachment_id;
}

std::optional<std::string> message_attachment_data_url(const std::string& attachment_id) {
    const std::optional<std::filesystem::path> entry = attachment_cache_file(attachment_id);
    if (entry) {
        if (std::optional<std::string> cached = cached_data_url(*entry)) return cached;
    }
    std::optional<std::string> data_url = fetch_avatar_data_url(attachment_path(attachment_id));
    if (data_url && entry) {
        write_cache_entry(*entry, *data_url);
        prune_attachment_cache(entry->parent_path());
    }
    return data_url;
}

void prune_attachment_cache(const std::filesystem::path& dir) {
    struct Record {
        std::filesystem::path path;
        std::filesystem::file_time_type time;
        std::uintmax_t size;
    };
    std::vector<Record> records;
    std::uintmax_t total = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return;
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || it->is_symlink(entry_error) || entry_error) continue;
        const std::uintmax_t size = it->file_size(entry_error);
        if (entry_error) continue;
        const std::filesystem::file_time_type time = it->last_write_time(entry_error);
        if (entry_error) continue;
        records.push_back({it->path(), time, size});
        total += size;
    }
    if (total <= ATTACHMENT_CACHE_LIMIT) return;
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.time < b.time; });
    for (const Record& record : records) {
        if (total <= ATTACHMENT_CACHE_LIMIT) return;
        std::error_code remove_error;
        if (std::filesystem::remove(record.path, remove_error) && !remove_error) {
            total -= std::min(total, record.size);
        }
    }
}

std::filesystem::path save_attachment_into(const std::filesystem::path& folder, const std::string& filename,
                                           const std::string& bytes, const SaveOptions& options) {
    UniqueFd fd;
    const std::string name = options.name == DownloadName::AsSent ? relpath::keep_download_name(filename)
                                                                  : relpath::sanitize_download_name(filename);
    const std::filesystem::path path =
        relpath::claim_download_path(folder, name, [&](const std::filesystem::path& candidate) {
            // Exclusive and without following a link: a name that exists in any form, a dangling
            // link included, is taken, and nothing already there is ever written through.
            fd = UniqueFd(
                ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd) return true;
            if (errno == EEXIST) return false;
            throw Error(candidate.string() + ": " + std::strerror(errno));
        });
    // Set on the descriptor, so they land on the file just created whatever happens to its name.
    for (const auto& [attribute, value] : options.attributes) {
        ::fsetxattr(fd.get(), attribute.c_str(), value.data(), value.size(), 0);
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int code = written < 0 ? errno : EIO;
            fd.reset();
            ::unlink(path.c_str());
            throw Error(path.string() + ": " + std::strerror(code));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd.release()) != 0) {
        const int code = errno;
        ::unlink(path.c_str());
        throw Error(path.string() + ": " + std::strerror(code));
    }
    return path;
}

}  // namespace pelko::team
