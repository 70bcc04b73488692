#pragma once

#include <optional>
#include <string>
#include <string_view>

// The configuration gate: a release build talks to its built-in endpoints; other
// endpoints, another database, session store or workspace folder are honoured only
// while PELKO_UNSAFE_ENV is set (to anything not blank). Everything is re-read from
// the environment at each call.
namespace pelko::config {

// Every setting that config_env may give, and the only ones it gives: the endpoints of the
// services beyond this machine, another database, session store or workspace folder, the waits
// that tests shorten and what the engines' installs and Codex sessions are pointed at, so tests
// reach a fake and a release build cannot be redirected. The README lists each with what it
// points at.
inline constexpr std::string_view OVERRIDABLE[] = {
    "CLOUD_URL",
    "WORKOS_API_URL",
    "WORKOS_CLIENT_ID",
    "WORKOS_REDIRECT_URI",
    "DATABASE_URL",
    "PELKO_SESSION_STORE",
    "PELKO_DATA_HOME",
    "GOOGLE_API_URL",
    "GOOGLE_OAUTH_CLIENT_ID",
    "GOOGLE_OAUTH_CLIENT_SECRET",
    "GITHUB_URL",
    "DICTATION_MODEL_HOST_URL",
    "DICTATION_MODEL_CATALOG",
    "PELKO_CLAUDE_RELEASES_URL",
    "PELKO_GITHUB_API_URL",
    "PELKO_GITHUB_DOWNLOAD_URL",
    "PELKO_CLAUDE_SHA256",
    "PELKO_CODEX_SHA256",
    "PELKO_CODEX_CONFIG_OVERRIDES",
    "PELKO_SYNC_DEBOUNCE_MS",
    "PELKO_REPO_EVENTS_IDLE_MS",
    "PELKO_GOOGLE_SYNC_PERIOD_MS",
    "PELKO_EMAIL_SYNC_PERIOD_MS",
    "PELKO_REMINDERS_PERIOD_MS",
    "PELKO_MCP_DISCOVER_TIMEOUT_MS",
    "PELKO_AGENT_IDLE_MS",
    "PELKO_CODEX_BIN",
    "PELKO_CLAUDE_BIN",
    "PELKO_SPEECH_ENGINE",
    "PELKO_SPEECH_LOAD_LIMIT_MS",
    "PELKO_SPEECH_RUN_LIMIT_MS",
    "PELKO_SPEECH_MEMORY_LIMIT_MB",
    "TAVLIN_SENTRY_DSN",
};

// The settings honoured with the gate closed too: each only narrows what the program does (no
// managed engine installs, a stricter answer to paths outside a scope), so none redirects it.
// The README lists them beside the table.
inline constexpr std::string_view UNGATED[] = {
    "PELKO_MANAGED_ENGINES",
    "PELKO_OUT_OF_SCOPE_POLICY",
};

bool env_overrides_allowed();

// The trimmed, non-blank value of `name` while the gate is open; nothing otherwise, and never
// anything for a name outside OVERRIDABLE (a line on standard error says so).
std::optional<std::string> config_env(std::string_view name);

// The value of `name` exactly as set (each is compared whole with one word), whether the gate is
// open or not; never anything for a name outside UNGATED (a line on standard error says so).
std::optional<std::string> ungated_env(std::string_view name);

// config_env of CLOUD_URL, else the built-in URL.
std::string cloud_base_url();
// config_env of WORKOS_CLIENT_ID, else the built-in client id.
std::string workos_client_id();

// Loads `.env` from the working directory or its nearest parent that has one;
// variables already set keep their values. Call only while the gate is open.
void load_dotenv();

enum class Guard { Pass, Warned, Refused };
// The production guard on the resolved endpoints. Warned: the override warning was
// written to standard error. Refused: the caller raises the fatal start-up error
// with refusal_detail().
Guard production_guard(const std::string& client_id, const std::string& base_url);
std::string refusal_detail(const std::string& client_id, const std::string& base_url);

}  // namespace pelko::config
