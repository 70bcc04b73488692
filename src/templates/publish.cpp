#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "cloud/cloud.hpp"
#include "templates/templates.hpp"
#include "templates/templates_internal.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace pelko::templates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_EXPORTED = "packagePath must come from a template_export result";

struct Exports {
    std::mutex mutex;
    std::set<std::string> zips;
};

Exports& exports() {
    static Exports cell;
    return cell;
}

Error io_error(const std::string& what) {
    return Error(what + ": " + std::strerror(errno), Error::Origin::Io);
}

// The package's bytes, read through a descriptor opened without following a link, so the file
// checked is the file sent.
std::string read_package(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) throw Error(std::string(NOT_EXPORTED));
        throw io_error("read " + path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw io_error("read " + path);
    if (!S_ISREG(info.st_mode)) throw Error(std::string(NOT_EXPORTED));
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_PACKAGE_BYTES) throw Error(PACKAGE_TOO_LARGE);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_error("read " + path);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    if (bytes.size() > MAX_PACKAGE_BYTES) throw Error(PACKAGE_TOO_LARGE);
    return bytes;
}

}  // namespace

void remember_export(const fs::path& zip) {
    Exports& cell = exports();
    std::lock_guard guard(cell.mutex);
    cell.zips.insert(zip.string());
}

bool was_exported(const fs::path& zip) {
    Exports& cell = exports();
    std::lock_guard guard(cell.mutex);
    return cell.zips.contains(zip.string());
}

// Read by hand: a defaulted text may be left out of the object form but never be null there, while
// the sequence form takes a null as the empty text.
TemplateCard TemplateCard::from_json(const nlohmann::json& value) {
    // The sequence form may stop after the three required values; the rest take their defaults.
    if (value.is_array() && value.size() >= 3 && value.size() < 8) {
        nlohmann::json padded = value;
        while (padded.size() < 8) padded.push_back(nullptr);
        return from_json(padded);
    }
    const json::RecordReader reader(
        value, "TemplateCard",
        {"slug", "name", "version", "description", "category", "author", "manifest", "updated_at"});
    // A defaulted text may be left out, never given as null.
    for (const char* key : {"description", "category", "author", "updated_at"}) {
        if (value.is_object() && value.contains(key) && value[key].is_null())
            json::invalid_type(value[key], "a string");
    }
    TemplateCard card;
    card.slug = reader.field<std::string>("slug");
    card.name = reader.field<std::string>("name");
    card.version = reader.field<std::string>("version");
    card.description = reader.optional<std::string>("description").value_or("");
    card.category = reader.optional<std::string>("category").value_or("");
    card.author = reader.optional<std::string>("author").value_or("");
    card.manifest = reader.optional<nlohmann::json>("manifest").value_or(nullptr);
    card.updated_at = reader.optional<std::string>("updated_at").value_or("");
    return card;
}

TemplateCard publish(const std::string& package_path) {
    // The folder name alone would let any file of a look-alike folder reach the catalog.
    if (!was_exported(package_path)) throw Error(std::string(NOT_EXPORTED));
    const std::string bytes = read_package(package_path);
    return cloud::call_binary<TemplateCard>("POST", "/templates/publish", "application/octet-stream", bytes);
}

}  // namespace pelko::templates
