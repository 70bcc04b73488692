#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/config.hpp"
#include "mcp/mcp.hpp"
#include "platform/secret_store.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace pelko::mcp {

namespace {

namespace fs = std::filesystem;

std::string account(const std::string& server_id, const std::string& key) {
    return fmt::format("mcp-env:{}:{}", server_id, key);
}
std::string file_key(const std::string& server_id, const std::string& key) {
    return fmt::format("{}:{}", server_id, key);
}

// Every operation reads and rewrites the whole file, so two of them must never interleave.
std::mutex file_mutex;

struct Loaded {
    std::map<std::string, std::string> secrets;
    // The file exists but is no JSON object of strings: it reads as empty and is never
    // replaced, since writing the map back would lose every secret it holds.
    bool unreadable = false;
};

Loaded load(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return {};
    const std::string text = atomic_file::read_contents(path);
    try {
        const json::Json value = json::parse_strict(text);
        if (!value.is_object()) return {{}, true};
        Loaded loaded;
        for (const auto& [key, secret] : value.items()) {
            if (!secret.is_string()) return {{}, true};
            loaded.secrets[key] = secret.get<std::string>();
        }
        return loaded;
    } catch (const std::exception&) {
        return {{}, true};
    }
}

void store(const fs::path& path, const std::map<std::string, std::string>& secrets) {
    const fs::path folder = path.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(fmt::format("create {}", folder.string()), {error.message()});
    // The folder holds secrets in plain text: owner only, whoever made it.
    if (::chmod(folder.c_str(), 0700) != 0)
        throw Error(fmt::format("protect {}", folder.string()), {std::strerror(errno)});
    json::Json object = json::Json::object();
    for (const auto& [key, secret] : secrets) object[key] = secret;
    atomic_file::Options options;
    options.mode = 0600;
    options.durability = atomic_file::Durability::Synced;
    if (auto failure = atomic_file::try_replace(path, object.dump(2), options))
        throw Error(fmt::format("write {}", path.string()), {std::strerror(failure->code)});
}

Loaded load_for_change(const fs::path& path) {
    Loaded loaded = load(path);
    if (loaded.unreadable)
        throw Error(
            fmt::format("{} does not parse as a JSON object of strings — fix or remove it; it was "
                        "left as it is",
                        path.string()));
    return loaded;
}

}  // namespace

void KeychainSecretStore::set(const std::string& server_id, const std::string& key,
                              const std::string& value) {
    secret_store::current()->save(secret_store::SERVICE, account(server_id, key), value);
}

std::optional<std::string> KeychainSecretStore::get(const std::string& server_id, const std::string& key) {
    return secret_store::current()->load(secret_store::SERVICE, account(server_id, key));
}

void KeychainSecretStore::remove(const std::string& server_id, const std::string& key) {
    secret_store::current()->remove(secret_store::SERVICE, account(server_id, key));
}

void FileSecretStore::set(const std::string& server_id, const std::string& key, const std::string& value) {
    std::lock_guard lock(file_mutex);
    Loaded loaded = load_for_change(path_);
    loaded.secrets[file_key(server_id, key)] = value;
    store(path_, loaded.secrets);
}

std::optional<std::string> FileSecretStore::get(const std::string& server_id, const std::string& key) {
    std::lock_guard lock(file_mutex);
    const Loaded loaded = load(path_);
    auto found = loaded.secrets.find(file_key(server_id, key));
    if (found == loaded.secrets.end()) return std::nullopt;
    return found->second;
}

void FileSecretStore::remove(const std::string& server_id, const std::string& key) {
    std::lock_guard lock(file_mutex);
    Loaded loaded = load_for_change(path_);
    loaded.secrets.erase(file_key(server_id, key));
    store(path_, loaded.secrets);
}

void FileSecretStore::check_writable() {
    std::lock_guard lock(file_mutex);
    const Loaded loaded = load_for_change(path_);
    store(path_, loaded.secrets);
}

std::unique_ptr<SecretStore> secret_store() {
    const std::optional<std::string> setting = config::config_env("PELKO_SESSION_STORE");
    if (setting && *setting == "file") {
        const char* home = std::getenv("HOME");
        const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::path(".");
        return std::make_unique<FileSecretStore>(base / ".pelko" / "dev-mcp-secrets.json");
    }
    return std::make_unique<KeychainSecretStore>();
}

std::vector<std::string> row_secret_keys(const McpRow& row) {
    std::vector<std::string> keys;
    for (const StoredEnv& entry : row.env)
        if (entry.secret) keys.push_back(entry.key);
    for (const StoredEnv& entry : row.headers)
        if (entry.secret) keys.push_back("hdr:" + entry.key);
    return keys;
}

std::pair<std::vector<StoredEnv>, std::vector<std::string>> persist_list(
    SecretStore& store, const std::string& server_id, const std::vector<EnvVarInput>& entries,
    std::string_view prefix, bool write_empty) {
    std::vector<StoredEnv> stored;
    std::vector<std::string> keys;
    for (const EnvVarInput& entry : entries) {
        if (!entry.secret) {
            stored.push_back({entry.key, false, entry.value.value_or("")});
            continue;
        }
        const std::string key = std::string(prefix) + entry.key;
        if (entry.value) {
            store.set(server_id, key, *entry.value);
        } else if (write_empty) {
            store.set(server_id, key, "");
        }
        keys.push_back(key);
        stored.push_back({entry.key, true, std::nullopt});
    }
    return {std::move(stored), std::move(keys)};
}

}  // namespace pelko::mcp
