#include "core/config.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "build_config.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::config {
namespace {

// A variable that is present, valid UTF-8 and not blank, trimmed.
std::optional<std::string> read_env(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    std::string_view value(raw);
    if (!unicode::is_valid_utf8(value)) return std::nullopt;
    auto trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::filesystem::path> find_dotenv() {
    std::error_code error;
    auto dir = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    while (true) {
        auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

}  // namespace

bool env_overrides_allowed() { return read_env("PELKO_UNSAFE_ENV").has_value(); }

std::optional<std::string> config_env(std::string_view name) {
    // A name outside the table is never honoured, so the table (and the README's list of it)
    // stays the whole of what the gate unlocks.
    if (std::find(std::begin(OVERRIDABLE), std::end(OVERRIDABLE), name) == std::end(OVERRIDABLE)) {
        log::to_stderr(
            fmt::format("pelko: config: {} is not an overridable setting; it is not honoured", name));
        return std::nullopt;
    }
    if (!env_overrides_allowed()) return std::nullopt;
    return read_env(name);
}

std::optional<std::string> ungated_env(std::string_view name) {
    if (std::find(std::begin(UNGATED), std::end(UNGATED), name) == std::end(UNGATED)) {
        log::to_stderr(fmt::format(
            "pelko: config: {} is not a setting honoured without the gate; it is not honoured", name));
        return std::nullopt;
    }
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    return std::string(raw);
}

std::string cloud_base_url() { return config_env("CLOUD_URL").value_or(build::BUILTIN_CLOUD_URL); }

std::string workos_client_id() {
    return config_env("WORKOS_CLIENT_ID").value_or(build::BUILTIN_WORKOS_CLIENT_ID);
}

void load_dotenv() {
    auto path = find_dotenv();
    if (!path) return;
    std::ifstream file(*path);
    if (!file) return;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = text::trim(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.substr(0, 7) == "export ") text = text::trim(text.substr(7));
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(text::trim(text.substr(0, equals)));
        std::string_view value = text::trim(text.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (name.empty()) continue;
        // A variable already in the environment keeps its value.
        setenv(name.c_str(), std::string(value).c_str(), 0);
    }
}

Guard production_guard(const std::string& client_id, const std::string& base_url) {
    if (client_id == build::BUILTIN_WORKOS_CLIENT_ID && base_url == build::BUILTIN_CLOUD_URL)
        return Guard::Pass;
    if (env_overrides_allowed()) {
        log::to_stderr(fmt::format(
            "pelko: \xE2\x9A\xA0\xEF\xB8\x8F  PELKO_UNSAFE_ENV set \xE2\x80\x94 release build using "
            "overridden config (client: {}, cloud: {})",
            client_id, base_url));
        return Guard::Warned;
    }
    return Guard::Refused;
}

std::string refusal_detail(const std::string& client_id, const std::string& base_url) {
    return "This production build resolved a non-production endpoint without PELKO_UNSAFE_ENV.\nWorkOS "
           "client: " +
           client_id + "\nCloud URL: " + base_url;
}

}  // namespace pelko::config
