/*
 * Keeps a JSON object on disk that maps a model's path to the reason it was refused and an
 * identity string built from the file's stat data. Lookups compare the stored identity with the
 * file's present one, so an entry stops counting once the file differs. Each public function takes
 * the one mutex and holds it over its whole read, change and write; the read and write helpers do
 * not lock, so a new caller must take the mutex first.
 */
#include "dictation/model_refusals.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::dictation::model {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::dictation::model";

fs::path refusals_file() { return paths::app_data_dir() / "dictation" / "refused-models.json"; }

// Serialises the file's readers and writers within this process.
std::mutex& refusals_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The file as it is now: its device, inode, size and change time. A download, a copy or a rename
// over it gives another.
std::optional<std::string> identity_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // The padding makes the nanoseconds a true decimal fraction: second 1700000000 plus 5 ns ends
    // in 1700000000.000000005.
    return fmt::format("{}:{}:{}:{}.{:09}", static_cast<unsigned long long>(info.st_dev),
                       static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                       static_cast<long long>(info.st_mtim.tv_sec), static_cast<long>(info.st_mtim.tv_nsec));
}

// The kept refusals by path; a file that is missing or damaged holds none.
nlohmann::json read_all() {
    std::error_code error;
    if (!fs::exists(refusals_file(), error)) return nlohmann::json::object();
    try {
        nlohmann::json all = nlohmann::json::parse(atomic_file::read_contents(refusals_file()));
        if (all.is_object()) return all;
    } catch (const std::exception& e) {
        log::warn(TARGET, "The refused models' file is unreadable and is started again: {}", e.what());
    }
    // Valid JSON that is not an object also ends here, without a warning. Callers rely on getting
    // an object, since lookup, insertion and erasure by key need one.
    return nlohmann::json::object();
}

void write_all(const nlohmann::json& all) {
    std::error_code ignored;
    fs::create_directories(refusals_file().parent_path(), ignored);
    if (auto failure = atomic_file::try_replace(refusals_file(), all.dump(), {.mode = 0600}))
        log::warn(TARGET, "Could not keep the refused models: {}", std::strerror(failure->code));
}

}  // namespace

std::optional<std::string> refusal_of(const fs::path& path) {
    std::lock_guard lock(refusals_mutex());
    const nlohmann::json all = read_all();
    // JSON text must be UTF-8 while a path may hold other bytes, so the key is the decoded path.
    // All three functions must decode alike, or entries are not found again.
    const auto entry = all.find(unicode::decode_lossy(path.string()));
    if (entry == all.end() || !entry->is_object()) return std::nullopt;
    const std::optional<std::string> identity = identity_of(path);
    const auto kept = entry->find("identity");
    const auto reason = entry->find("reason");
    // The order matters: the identity and the iterator are tested before either is dereferenced. A
    // stale entry is passed over here but stays in the file.
    if (!identity || kept == entry->end() || !kept->is_string() || *kept != *identity) return std::nullopt;
    if (reason == entry->end() || !reason->is_string()) return std::nullopt;
    return reason->get<std::string>();
}

void refuse(const fs::path& path, const std::string& reason) {
    try {
        std::lock_guard lock(refusals_mutex());
        const std::optional<std::string> identity = identity_of(path);
        // With no regular file at the path there is nothing to tie a refusal to.
        if (!identity) return;
        nlohmann::json all = read_all();
        // Replaces any earlier entry for this path, so only the latest refusal is kept.
        all[unicode::decode_lossy(path.string())] = {{"identity", *identity}, {"reason", unicode::excerpt(reason)}};
        write_all(all);
    } catch (const std::exception& e) {
        log::warn(TARGET, "Could not keep the refusal of {}: {}", path.string(), e.what());
    }
}

void forget_refusal(const fs::path& path) {
    try {
        std::lock_guard lock(refusals_mutex());
        nlohmann::json all = read_all();
        // Nothing was erased, so the file need not be rewritten.
        if (all.erase(unicode::decode_lossy(path.string())) == 0) return;
        write_all(all);
    } catch (const std::exception& e) {
        log::warn(TARGET, "Could not forget the refusal of {}: {}", path.string(), e.what());
    }
}

}  // namespace pelko::dictation::model
