#include "tools/security.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "cloud/cloud.hpp"
#include "core/paths.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/unicode.hpp"

namespace pelko::security {

namespace {

// The stored and sent texts, in the order of the enumeration. The array behind the list lives
// as long as the list, for the whole program.
const std::initializer_list<std::string_view> SECURITY_POSTURES{"full_access", "sandboxed"};

constexpr std::string_view TARGET = "pelko_lib::security";

template <class Enum>
std::string_view text_of(Enum value, std::initializer_list<std::string_view> texts) {
    return *(texts.begin() + static_cast<std::size_t>(value));
}

// The organisation's policy as it stands now; without a session or a cached policy nothing is
// fixed and nothing locked.
OrgPolicy current_policy() { return cloud::cached_org_policy().value_or(OrgPolicy{}); }

// The contents of "security/settings.json".
struct SecuritySettings {
    std::uint32_t schema_version = 1;
    // Workspace id (lower case) -> its posture; only sandboxed ones are written, but the reader
    // takes both words.
    std::map<std::string, SecurityPosture> workspace_postures;

    static constexpr std::string_view NAME = "SecuritySettings";
    // The postures are enumerators under UUID keys, read and written by hand after the version.
    static constexpr auto FIELDS = std::tuple{
        record::field("schema_version", &SecuritySettings::schema_version).or_default(),
    };
};

struct Store {
    std::shared_mutex lock;
    // Empty until the first use loads the file.
    std::optional<SecuritySettings> settings;
    // The file held something that could not be used. It is moved aside before the next
    // write instead of being overwritten, so whatever was in it can still be recovered.
    bool set_aside = false;
};

Store STORE;

std::optional<std::filesystem::path> try_settings_path() {
    auto dir = paths::try_app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "security" / "settings.json";
}

SecuritySettings parse_settings(std::string_view text) {
    const nlohmann::json value = json::parse_strict(text);
    SecuritySettings settings = record::read<SecuritySettings>(value);
    if (const nlohmann::json* postures =
            json::ObjectReader(value, SecuritySettings::NAME).find("workspace_postures")) {
        if (!postures->is_object()) json::invalid_type(*postures, "a map");
        for (auto entry = postures->begin(); entry != postures->end(); ++entry) {
            const json::Uuid id = json::read<json::Uuid>(nlohmann::json(entry.key()));
            settings.workspace_postures[id.text] =
                static_cast<SecurityPosture>(json::read_variant(entry.value(), SECURITY_POSTURES));
        }
    }
    return settings;
}

// Called with the store's lock held exclusively. Never writes the file.
void load(Store& store) {
    store.settings = SecuritySettings{};
    store.set_aside = false;
    const std::optional<std::filesystem::path> path = try_settings_path();
    if (!path) return;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) return;
    std::string text;
    try {
        text = atomic_file::read_contents(*path);
    } catch (const std::exception&) {
        store.set_aside = true;
        return;
    }
    if (!unicode::is_valid_utf8(text)) {
        store.set_aside = true;
        return;
    }
    try {
        store.settings = parse_settings(text);
    } catch (const std::exception& e) {
        log::warn(TARGET, "Failed to parse security settings at {}: {}; using defaults", path->string(),
                  full_message(e));
        store.set_aside = true;
    }
}

// Runs `body` on the loaded settings under the store's shared lock.
template <class F>
auto with_settings(F&& body) {
    {
        std::shared_lock reading(STORE.lock);
        if (STORE.settings) return body(*STORE.settings);
    }
    std::unique_lock loading(STORE.lock);
    if (!STORE.settings) load(STORE);
    return body(*STORE.settings);
}

std::string workspace_key(const std::string& workspace_id) { return unicode::to_lower(workspace_id); }

[[noreturn]] void fail_file(std::string_view operation, const std::filesystem::path& path, int code) {
    throw Error(fmt::format("{} {}: {}", operation, path.string(), std::strerror(code)));
}

std::string serialize(const SecuritySettings& settings) {
    nlohmann::ordered_json postures = nlohmann::ordered_json::object();
    for (const auto& [id, posture] : settings.workspace_postures) postures[id] = to_string(posture);
    nlohmann::ordered_json out = record::write(settings);
    out["workspace_postures"] = std::move(postures);
    return out.dump(2);
}

// The file that could not be read goes to "settings.json.corrupt-<UTC time>" beside it.
void move_aside(const std::filesystem::path& path) {
    const std::time_t now = static_cast<std::time_t>(clock::current()->unix_seconds());
    std::filesystem::path aside = path;
    aside += fmt::format(".corrupt-{:%Y%m%dT%H%M%SZ}", fmt::gmtime(now));
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) fail_file("move aside", path, errno);
}

// The workspace posture that an organisation's fixed posture stands for.
SecurityPosture fixed_posture(Posture posture) {
    return posture == Posture::Sandboxed ? SecurityPosture::Sandboxed : SecurityPosture::FullAccess;
}

// Every entry that equals the one just before it goes; equal entries apart from each other stay.
std::vector<std::string> joined(std::vector<std::string> defaults, const std::vector<std::string>& added) {
    defaults.insert(defaults.end(), added.begin(), added.end());
    defaults.erase(std::unique(defaults.begin(), defaults.end()), defaults.end());
    return defaults;
}

}  // namespace

std::string_view to_string(SecurityPosture posture) { return text_of(posture, SECURITY_POSTURES); }

SecurityPosture posture_for_workspace(const std::string& workspace_id) {
    const std::string key = workspace_key(workspace_id);
    return with_settings([&](const SecuritySettings& settings) {
        auto at = settings.workspace_postures.find(key);
        return at == settings.workspace_postures.end() ? SecurityPosture::FullAccess : at->second;
    });
}

void set_posture(const std::string& workspace_id, SecurityPosture posture) {
    std::unique_lock writing(STORE.lock);
    if (!STORE.settings) load(STORE);

    SecuritySettings next = *STORE.settings;
    const std::string key = workspace_key(workspace_id);
    if (posture == SecurityPosture::Sandboxed) {
        next.workspace_postures[key] = posture;
    } else {
        next.workspace_postures.erase(key);
    }

    const std::filesystem::path path = paths::app_data_dir() / "security" / "settings.json";
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) fail_file("create folder", path.parent_path(), error.value());
    if (STORE.set_aside) {
        move_aside(path);
        STORE.set_aside = false;
    }
    if (auto failure = atomic_file::try_replace(path, serialize(next)))
        fail_file("write", path, failure->code);
    STORE.settings = std::move(next);
}

EffectivePosture effective_for_workspace(const std::string& workspace_id) {
    // The policy is read before the store's lock is taken: the two are never held together.
    const OrgPolicy policy = current_policy();
    EffectivePosture effective;
    effective.require_sandbox = policy.require_sandbox;
    if (policy.posture == Posture::MembersChoose) {
        effective.posture = posture_for_workspace(workspace_id);
    } else {
        effective.posture = fixed_posture(policy.posture);
        effective.managed = true;
    }
    return effective;
}

bool escalation_locked() { return current_policy().escalation == Escalation::Locked; }

nlohmann::json claude_sandbox_settings() {
    const OrgPolicy policy = current_policy();
    const std::vector<std::string> domains =
        joined({"registry.npmjs.org", "registry.yarnpkg.com", "pypi.org", "files.pythonhosted.org",
                "crates.io", "static.crates.io", "index.crates.io", "github.com", "codeload.github.com",
                "objects.githubusercontent.com", "raw.githubusercontent.com"},
               policy.allowed_domains);
    const std::vector<std::string> writable =
        joined({"~/.cargo", "~/.npm", "~/.cache/pip", "~/Library/Caches/pip", "~/.local/share/pnpm",
                "~/Library/pnpm"},
               policy.allow_write_paths);
    nlohmann::json denied = nlohmann::json::array();
    for (const char* path :
         {"~/.ssh", "~/.aws", "~/.gnupg", "~/.netrc", "~/.kube", "~/.config/gh", "~/.docker/config.json"}) {
        denied.push_back({{"mode", "deny"}, {"path", path}});
    }
    // A plain (sorted) object: the keys go out in byte order.
    return nlohmann::json{
        {"allowUnsandboxedCommands", true},
        {"credentials", {{"files", std::move(denied)}}},
        {"enabled", true},
        {"excludedCommands", nlohmann::json::array({"docker"})},
        {"failIfUnavailable", false},
        {"filesystem", {{"allowWrite", writable}}},
        {"network", {{"allowedDomains", domains}}},
    };
}

bool kernel_sandbox_supported() {
    return process::on_process_path("bwrap").has_value() && process::on_process_path("socat").has_value();
}

void reset_store_for_tests() {
    std::unique_lock writing(STORE.lock);
    STORE.settings.reset();
    STORE.set_aside = false;
}

}  // namespace pelko::security
