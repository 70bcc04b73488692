/*
 * Chooses the agent engine for a thread, keeps the machine-wide agent defaults in the database and
 * holds the hooks that start-up code installs. Engine lookups go through with_registry under a
 * shared lock, while refresh_registry swaps in a new registry under the exclusive one. The hooks
 * have their own lock; the two that are called here are copied out under it and run after its
 * release. Building a manager also puts its session map and launch set in a process-wide cell,
 * which the free functions at the end read.
 */
#include "agent/manager.hpp"

#include <fmt/format.h>

namespace pelko::agent {

namespace {

constexpr const char* NO_ENGINE = "no agent engine installed \u2014 install Codex or Claude Code";

// The last manager's map and set, for code that was handed no manager.
struct Published {
    // Guards only the two pointers below; the map and the set they point to each have a lock of
    // their own.
    std::mutex lock;
    std::shared_ptr<LiveSessions> sessions;
    std::shared_ptr<LaunchThreads> launch_threads;
};

Published& published() {
    static Published cell;
    return cell;
}

// The stored function has no lock, so set_discovery must not run while another thread is in
// discover().
std::function<DriverRegistry()>& registered_discovery() {
    static std::function<DriverRegistry()> discovery;
    return discovery;
}

// Takes the map's lock, which is not recursive, so the caller must not hold it already. The call
// can wait for as long as a session is being built. The ids come out sorted, as the map keeps
// them, and may be out of date once the lock is released.
std::vector<std::string> thread_ids_of(LiveSessions& sessions) {
    std::lock_guard guard(sessions.lock);
    std::vector<std::string> ids;
    ids.reserve(sessions.sessions.size());
    for (const auto& [thread_id, session] : sessions.sessions) ids.push_back(thread_id);
    return ids;
}

}  // namespace

DriverRegistry DriverRegistry::discover() {
    const std::function<DriverRegistry()>& discovery = registered_discovery();
    // Calling an empty std::function would throw, so a missing discovery gives a registry with no
    // engines instead.
    return discovery ? discovery() : DriverRegistry();
}

void DriverRegistry::set_discovery(std::function<DriverRegistry()> discovery) {
    registered_discovery() = std::move(discovery);
}

DriverRegistry::DriverRegistry(std::optional<Driver> codex, std::optional<Driver> claude,
                               std::filesystem::path codex_binary)
    : codex_(std::move(codex)), claude_(std::move(claude)), codex_binary_(std::move(codex_binary)) {}

Driver DriverRegistry::first_available() const {
    if (codex_) return *codex_;
    if (claude_) return *claude_;
    throw Error(NO_ENGINE);
}

Driver DriverRegistry::resolve(const std::string& kind) const {
    if (kind == "codex") {
        if (codex_) return *codex_;
        throw Error("codex binary not found \u2014 install Codex to use agents");
    }
    if (kind == "claudeCode") {
        if (claude_) return *claude_;
        throw Error("claude binary not found \u2014 install Claude Code to use this engine");
    }
    // Reached by a kind in the wrong case too: "Codex" matches neither branch above.
    throw Error(fmt::format("unknown agent driver: {}", kind));
}

std::vector<DriverInfo> DriverRegistry::catalog() const {
    return {DriverInfo{"codex", "Codex", codex_.has_value(), capabilities_for("codex")},
            DriverInfo{"claudeCode", "Claude Code", claude_.has_value(), capabilities_for("claudeCode")}};
}

std::optional<std::string> DriverRegistry::codex_path() const {
    // The driver decides, not the path: a registry given a Codex driver without a binary path
    // answers an empty string, not none.
    if (!codex_) return std::nullopt;
    return codex_binary_.string();
}

bool model_matches_driver(const std::string& driver, const std::string& model) {
    // rfind with position 0 can match only at the start, so "claude-x" counts as a Claude model
    // and "my-claude-x" does not.
    const bool claude_model =
        model == "opus" || model == "haiku" || model == "sonnet" || model.rfind("claude-", 0) == 0;
    if (driver == "codex") return !claude_model;
    if (driver == "claudeCode") return claude_model;
    // A kind other than the two above accepts every model name.
    return true;
}

AgentManager::AgentManager(db::Pool pool, DriverRegistry registry, ShellCallbacks callbacks)
    : pool_(std::move(pool)),
      callbacks_(std::move(callbacks)),
      sessions_(std::make_shared<LiveSessions>()),
      launch_threads_(std::make_shared<LaunchThreads>()),
      registry_(std::move(registry)) {
    // A later manager replaces the earlier one's entries; code that already fetched the old
    // pointers keeps those objects alive.
    Published& cell = published();
    std::lock_guard guard(cell.lock);
    cell.sessions = sessions_;
    cell.launch_threads = launch_threads_;
}

std::vector<DriverInfo> AgentManager::driver_catalog() const {
    return with_registry([](const DriverRegistry& registry) { return registry.catalog(); });
}

json::OrderedJson AgentManager::binary_status() const {
    const std::optional<std::string> path =
        with_registry([](const DriverRegistry& registry) { return registry.codex_path(); });
    json::OrderedJson status = json::OrderedJson::object();
    status["found"] = path.has_value();
    if (path) status["path"] = *path;
    return status;
}

void AgentManager::refresh_registry() {
    // Discovery runs before the lock is taken, so readers are not held up by it, and if it throws
    // the old registry stays in place.
    DriverRegistry fresh = DriverRegistry::discover();
    std::unique_lock guard(registry_lock_);
    registry_ = std::move(fresh);
}

void AgentManager::set_pump_sinks(PumpSinks sinks) {
    std::lock_guard guard(hooks_lock_);
    sinks_ = std::move(sinks);
}

PumpSinks AgentManager::pump_sinks() const {
    std::lock_guard guard(hooks_lock_);
    return sinks_;
}

void AgentManager::set_project_agent_config(ProjectAgentConfig config) {
    std::lock_guard guard(hooks_lock_);
    project_agent_config_ = std::move(config);
}

void AgentManager::set_screen_context(std::function<std::optional<std::string>()> screen_context) {
    std::lock_guard guard(hooks_lock_);
    screen_context_ = std::move(screen_context);
}

std::optional<std::string> AgentManager::screen_context() const {
    // The source runs on a copy, outside hooks_lock_: a callback that came back to one of the hook
    // setters would otherwise deadlock.
    std::function<std::optional<std::string>()> source;
    {
        std::lock_guard guard(hooks_lock_);
        source = screen_context_;
    }
    if (!source) return std::nullopt;
    std::optional<std::string> context = source();
    if (context && context->empty()) return std::nullopt;
    return context;
}

std::optional<ProjectAgentDefaults> AgentManager::project_agent_defaults(
    const std::string& home_project_id) const {
    ProjectAgentConfig config;
    {
        std::lock_guard guard(hooks_lock_);
        config = project_agent_config_;
    }
    if (!config) return std::nullopt;
    return config(pool_, home_project_id);
}

std::string AgentManager::resolve_driver_kind(const std::optional<std::string>& requested) const {
    if (requested) {
        // Called only for the error it throws; the driver it returns is dropped.
        with_registry([&](const DriverRegistry& registry) { return registry.resolve(*requested); });
        return *requested;
    }
    // Read before the registry lock is taken, so a slow database does not delay refresh_registry.
    const AgentDefaults defaults = load_agent_defaults(pool_);
    // The default and the fallback are tried under one lock, against the same registry. With
    // "claudeCode" as the default and only Codex installed, resolve throws, the catch swallows it
    // and first_available picks Codex.
    return with_registry([&](const DriverRegistry& registry) {
        if (defaults.driver) {
            try {
                registry.resolve(*defaults.driver);
                return *defaults.driver;
            } catch (const Error&) {
                // A default engine that is gone from this machine falls back to what is installed.
            }
        }
        // With no engine installed this throws, and the error reaches the caller.
        return std::string(driver_kind(registry.first_available()));
    });
}

std::string AgentManager::default_driver_kind() const { return resolve_driver_kind(std::nullopt); }

std::optional<std::string> AgentManager::project_permission_mode(
    const std::optional<std::string>& home_project_id) const {
    if (home_project_id) {
        try {
            if (auto config = project_agent_defaults(*home_project_id); config && config->mode)
                return config->mode;
        } catch (const std::exception&) {
            // An unreadable configuration counts as none.
        }
    }
    // Also reached when the project has a configuration but no mode in it. It stands outside the
    // try, so a failure here is not swallowed.
    return load_agent_defaults(pool_).mode;
}

AgentDefaults AgentManager::agent_defaults() const { return load_agent_defaults(pool_); }

void AgentManager::set_agent_defaults(const AgentDefaults& defaults) const {
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? db::param(*value) : db::Param{};
    };
    // The singleton key is always true, so a second save conflicts with the first row and updates
    // it. An unset choice overwrites the stored one instead of keeping it.
    pool_.acquire()->exec(
        R"(insert into agent_defaults (singleton, driver, model, mode, updated_at) values (true, $1, $2, $3, now()) on conflict (singleton) do update set driver = excluded.driver, model = excluded.model, mode = excluded.mode, updated_at = now())",
        {optional(defaults.driver), optional(defaults.model), optional(defaults.mode)});
}

std::vector<std::string> AgentManager::live_thread_ids() const { return thread_ids_of(*sessions_); }

// Null until the first manager is built, so callers must test the result.
std::shared_ptr<LiveSessions> live_sessions() {
    Published& cell = published();
    std::lock_guard guard(cell.lock);
    return cell.sessions;
}

std::shared_ptr<LaunchThreads> launch_threads() {
    Published& cell = published();
    std::lock_guard guard(cell.lock);
    return cell.launch_threads;
}

bool is_launch_thread(const std::string& thread_id) {
    // The cell's lock is already released here, so it is never held together with the set's.
    const std::shared_ptr<LaunchThreads> set = launch_threads();
    if (!set) return false;
    std::lock_guard guard(set->lock);
    return set->ids.contains(thread_id);
}

std::vector<std::string> live_thread_ids() {
    const std::shared_ptr<LiveSessions> sessions = live_sessions();
    if (!sessions) return {};
    return thread_ids_of(*sessions);
}

}  // namespace pelko::agent
