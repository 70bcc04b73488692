// The session records, the session stores and the active-organisation pointer.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "identity/auth.hpp"
#include "platform/secret_store.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace pelko::auth {
namespace {

// " at line L column C" of the last character of the value, where a reader of the
// whole text gives up on a record that does not fit.
std::string end_position(std::string_view text) {
    std::size_t end = text.find_last_not_of(text::WHITESPACE);
    if (end == std::string_view::npos) end = 0;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= end && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Parses `text` and reads a record from it; a reason of the record gets the position.
template <class F>
auto parse_record(std::string_view text, F&& read) -> decltype(read(json::Json())) {
    json::Json value = json::parse_strict(text);
    try {
        return read(value);
    } catch (const json::ReadError& e) {
        throw json::ReadError(e.message() + end_position(text));
    }
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes `bytes` to a new file beside `path` and renames it over `path`, so a torn write
// never leaves a half file behind. The file gets `mode`.
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    if (path.has_parent_path()) {
        const std::filesystem::path folder = path.parent_path();
        std::error_code error;
        const bool made = std::filesystem::create_directories(folder, error);
        if (error) throw Error(error.message());
        // The files hold live tokens in plain text: a folder made here, and the program's own
        // folder of them whoever made it, are the user's alone. A folder the user named for the
        // store is left as it is.
        if ((made || folder == FileStore::dev_default_path().parent_path()) &&
            ::chmod(folder.c_str(), 0700) != 0)
            throw Error(os_error(errno));
    }
    if (!path.has_filename()) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) throw Error(os_error(errno));
        ::close(fd);
        throw Error(os_error(EISDIR));
    }
    auto failure =
        atomic_file::try_replace(path, bytes, {.mode = mode, .durability = atomic_file::Durability::Synced});
    if (failure) throw Error(os_error(failure->code));
}

// The whole file, or nothing when it does not exist; other failures throw.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw Error(os_error(errno));
    }
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error(os_error(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string keychain_service() { return std::string(secret_store::SERVICE); }

// Raised after every save and clear of a store, so what session_org keeps is never older than
// the last write through this process.
std::atomic<std::uint64_t> STORE_WRITES{0};

void note_store_write() { STORE_WRITES.fetch_add(1, std::memory_order_release); }

// The PELKO_SESSION_STORE setting: none (the secret store), "file" (the default file)
// or "file:<path>".
std::optional<std::filesystem::path> file_store_base() {
    auto setting = config::config_env("PELKO_SESSION_STORE");
    if (!setting) return std::nullopt;
    if (*setting == "file") return FileStore::dev_default_path();
    if (setting->rfind("file:", 0) == 0) return std::filesystem::path(setting->substr(5));
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Records

nlohmann::ordered_json to_json(const WorkosUser& user) { return user.to_json(); }

nlohmann::ordered_json to_json(const Session& session) { return record::write(session); }

std::string to_compact_json(const Session& session) { return to_json(session).dump(); }

Session parse_session(std::string_view text) {
    return parse_record(text, [](const json::Json& value) { return record::read<Session>(value); });
}

AuthenticateResponse parse_authenticate_response(std::string_view text) {
    return parse_record(text,
                        [](const json::Json& value) { return record::read<AuthenticateResponse>(value); });
}

WorkosUser parse_workos_user(std::string_view text) {
    return parse_record(text, [](const json::Json& value) { return WorkosUser::from_json(value); });
}

std::string display_name(const WorkosUser& user) {
    if (!user.first_name) return user.email;
    if (!user.last_name) return *user.first_name;
    return *user.first_name + " " + *user.last_name;
}

// ---------------------------------------------------------------------------------
// Organisation ids

bool valid_org_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> checked_org_id(std::optional<std::string> id) {
    if (id && valid_org_id(*id)) return id;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Stores

void KeychainStore::save(const Session& session) {
    secret_store::current()->save(keychain_service(), account_, to_compact_json(session));
    note_store_write();
}

std::optional<Session> KeychainStore::load() {
    auto secret = secret_store::current()->load(keychain_service(), account_);
    if (!secret) return std::nullopt;
    return parse_session(*secret);
}

void KeychainStore::clear() {
    secret_store::current()->remove(keychain_service(), account_);
    note_store_write();
}

void FileStore::save(const Session& session) {
    // The file holds live tokens in plain text: owner only.
    write_file_replacing(path_, to_compact_json(session), 0600);
    note_store_write();
}

std::optional<Session> FileStore::load() {
    auto text = read_file(path_);
    if (!text) return std::nullopt;
    return parse_session(*text);
}

void FileStore::clear() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw Error(os_error(errno));
    note_store_write();
}

std::filesystem::path FileStore::dev_default_path() {
    std::filesystem::path base;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        base = home;
    } else {
        std::error_code error;
        base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
    }
    return base / ".pelko" / "dev-session.json";
}

std::filesystem::path FileStore::for_org(const std::filesystem::path& path,
                                         const std::optional<std::string>& org_id) {
    if (!org_id) return path;
    std::string stem = path.stem().string();
    if (stem.empty()) stem = "dev-session";
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    if (extension.empty()) extension = "json";
    std::filesystem::path result = path;
    result.replace_filename(stem + "." + *org_id + "." + extension);
    return result;
}

std::string keychain_account(const std::optional<std::string>& org_id) {
    if (!org_id) return "workos-session";
    return "workos-session:" + *org_id;
}

std::unique_ptr<SessionStore> session_store_for(const std::optional<std::string>& org_id) {
    const auto org = checked_org_id(org_id);
    if (auto base = file_store_base()) return std::make_unique<FileStore>(FileStore::for_org(*base, org));
    return std::make_unique<KeychainStore>(keychain_account(org));
}

std::unique_ptr<SessionStore> session_store() { return session_store_for(active_org_id()); }

// ---------------------------------------------------------------------------------
// Active organisation

std::atomic<std::uint64_t> ACTIVE_ORG_GENERATION{0};

std::filesystem::path active_org_pointer_path() {
    if (auto base = file_store_base()) {
        // A path without a file name (the empty "file:" setting) gets no extension.
        if (!base->has_filename()) return *base;
        return base->replace_extension("active-org");
    }
    return paths::app_data_dir() / "active-org";
}

std::optional<std::string> active_org_id() {
    try {
        auto text = read_file(active_org_pointer_path());
        if (!text) return std::nullopt;
        std::string_view trimmed = text::trim(*text);
        if (trimmed.empty()) return std::nullopt;
        return checked_org_id(std::string(trimmed));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void set_active_org_id(const std::string& org_id) {
    if (!valid_org_id(org_id)) throw Error("invalid organization id");
    write_file_replacing(active_org_pointer_path(), org_id, 0600);
    ACTIVE_ORG_GENERATION.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::string> active_workos_user_id() {
    auto session = session_store()->load();
    if (!session) return std::nullopt;
    return session->user.id;
}

std::optional<std::string> session_workos_org_id() {
    auto session = session_store()->load();
    if (!session) return std::nullopt;
    return token_org_id(session->access_token);
}

SessionOrg session_org() {
    struct Kept {
        std::string key;
        SessionOrg org;
    };
    static std::mutex lock;
    static std::optional<Kept> kept;
    // Read before the store: a write landing meanwhile changes the key of the next call.
    const std::uint64_t writes = STORE_WRITES.load(std::memory_order_acquire);
    const std::optional<std::string> org_id = active_org_id();
    // Where the session of the active organisation is kept, and which writes it has seen.
    std::string key = std::to_string(writes) + '\n';
    if (auto base = file_store_base()) {
        key += "file:" + FileStore::for_org(*base, org_id).string();
    } else {
        key += fmt::format("keychain:{}:{}", static_cast<const void*>(secret_store::current().get()),
                           keychain_account(org_id));
    }
    {
        std::lock_guard guard(lock);
        if (kept && kept->key == key) return kept->org;
    }
    const std::optional<Session> session = session_store_for(org_id)->load();
    SessionOrg org;
    if (session) org = SessionOrg{true, token_org_id(session->access_token)};
    std::lock_guard guard(lock);
    kept = Kept{std::move(key), org};
    return org;
}

}  // namespace pelko::auth
