/*
 * Answers the settings view's questions about the two engines and registers the commands that
 * expose them. One table drives the overview: for each engine it combines the discovered program,
 * the managed copy and the search path into a record. Sign-in is found differently per engine, by
 * running Claude Code's own status command and by reading Codex's credentials file. Both keep
 * "signed out" apart from "cannot be told", and failures of the probe or of parsing end in the
 * latter. The Codex login and model list commands first copy the driver out of the manager's
 * registry and then work on that copy.
 */
#include "engines/commands.hpp"

#include <system_error>

#include "agent/manager.hpp"
#include "core/paths.hpp"
#include "engines/codex_client.hpp"
#include "engines/discover.hpp"
#include "engines/installs.hpp"
#include "engines/launch.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"

namespace pelko::engines {

namespace {

constexpr auto CLAUDE_STATUS_TIMEOUT = std::chrono::seconds(5);

// Where discovery looks first for each engine, and where the settings view sends the user to
// read about it; in the order the overview and the sign-in status list them.
struct Listed {
    Engine engine;
    const char* override_variable;
    const char* docs_url;
};
// The order matters twice: it is the order of the answer, and CLAUDE below refers to the first
// entry by its index.
constexpr Listed LISTED[] = {
    {Engine::ClaudeCode, "PELKO_CLAUDE_BIN", "https://docs.anthropic.com/en/docs/claude-code/overview"},
    {Engine::Codex, "PELKO_CODEX_BIN", "https://github.com/openai/codex"},
};
constexpr const Listed& CLAUDE = LISTED[0];

std::optional<std::filesystem::path> discovered(const Listed& listed) {
    return agent::discover_agent_binary(listed.override_variable, name(listed.engine));
}

bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload reports a missing or unreachable path as false instead of throwing,
    // which callers that must not fail depend on. Symbolic links are followed, so a link to a
    // regular file counts.
    return std::filesystem::is_regular_file(path, error);
}

// Both optionals are left empty: the state is not known, which is different from a `signed_in` of
// false.
EngineSignIn unknown(Engine engine) {
    return EngineSignIn{std::string(kind(engine)), std::nullopt, std::nullopt};
}

}  // namespace

bool on_agent_path(std::string_view program) {
    std::string_view rest = agent::agent_path_env();
    while (true) {
        const std::size_t colon = rest.find(':');
        // Without a further colon this takes the whole remainder, so the last folder is tested
        // before the loop ends. For "/a::/b" the folders are "/a", an empty one and "/b"; the
        // empty one is skipped, not read as the current folder.
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && is_file(std::filesystem::path(folder) / program)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

std::vector<EngineOverview> overview() {
    std::vector<EngineOverview> list;
    for (const Listed& listed : LISTED) {
        const auto program = discovered(listed);
        const auto managed_copy = managed_binary(listed.engine);
        EngineOverview entry;
        entry.kind = kind(listed.engine);
        entry.label = label(listed.engine);
        entry.installed = program.has_value();
        // Paths are compared as written, without resolving links, so another path leading to the
        // managed copy does not count as managed.
        entry.managed = program && managed_copy && *program == *managed_copy;
        entry.pinned_version = pinned_version(listed.engine);
        if (program) entry.program = program->string();
        // Looked up separately from the discovered program: an engine found through its override
        // variable can be installed and still not be on the path.
        entry.on_path = on_agent_path(name(listed.engine));
        entry.download_url = download_url(listed.engine);
        entry.version_dir = version_dir_display(listed.engine);
        entry.docs_url = listed.docs_url;
        list.push_back(std::move(entry));
    }
    return list;
}

EngineSignIn parse_claude_auth_status(std::string_view output) {
    // Every early return below hands back this unknown state, so a half-understood answer never
    // turns into a definite one.
    EngineSignIn sign_in = unknown(Engine::ClaudeCode);
    json::Json status;
    try {
        status = json::parse_strict(output);
    } catch (const std::exception&) {
        return sign_in;
    }
    if (!status.is_object()) return sign_in;
    const auto logged_in = status.find("loggedIn");
    // A "loggedIn" given as text or number is not interpreted: "true" in quotes leaves the state
    // unknown.
    if (logged_in == status.end() || !logged_in->is_boolean()) return sign_in;
    sign_in.signed_in = logged_in->get<bool>();
    // The email is read whatever "loggedIn" says, and stays unset when it is missing.
    sign_in.account = agent::str_field(status, "email");
    return sign_in;
}

EngineSignIn claude_sign_in_via(const std::optional<std::filesystem::path>& binary) {
    if (!binary) return unknown(Engine::ClaudeCode);
    process::Spec spec = agent::agent_command(*binary);
    spec.argv.insert(spec.argv.end(), {"auth", "status", "--json"});
    // With no input attached the child reads end of file instead of waiting for an answer. Its
    // error stream is discarded because only the JSON on stdout is parsed.
    spec.stdin_stream = process::Stream::Null;
    spec.stdout_stream = process::Stream::Pipe;
    spec.stderr_stream = process::Stream::Null;
    const process::Result result = process::run(spec, CLAUDE_STATUS_TIMEOUT);
    // A failed run says nothing about the sign-in itself, so it gives unknown rather than signed
    // out.
    if (!result.succeeded()) return unknown(Engine::ClaudeCode);
    return parse_claude_auth_status(result.out);
}

std::optional<bool> codex_sign_in() {
    const auto home = paths::home_dir();
    if (!home) return std::nullopt;
    const std::filesystem::path file = *home / ".codex" / "auth.json";
    // No file means that nobody has signed in, a definite false, whereas a file that exists but
    // cannot be read or parsed gives no answer.
    if (!is_file(file)) return false;
    json::Json auth;
    try {
        auth = json::parse_strict(atomic_file::read_contents(file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!auth.is_object()) return false;
    const auto tokens = auth.find("tokens");
    // Any non-null "tokens" is enough, even an empty object; the contents are not examined and no
    // expiry is checked.
    if (tokens != auth.end() && !tokens->is_null()) return true;
    const auto key = agent::str_field(auth, "OPENAI_API_KEY");
    // The key is consulted only when there are no tokens. An empty key counts as signed out, the
    // same as a missing one.
    return key.has_value() && !key->empty();
}

std::vector<EngineSignIn> sign_in_status() {
    // The Codex account stays unset, since codex_sign_in reports only a state.
    return {claude_sign_in_via(discovered(CLAUDE)),
            EngineSignIn{std::string(kind(Engine::Codex)), codex_sign_in(), std::nullopt}};
}

ipc::Value overview_answer() {
    ipc::Value list = ipc::Value::array();
    for (const EngineOverview& entry : overview()) list.push_back(entry.to_json());
    return list;
}

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    // The registry's read lock is held only while the driver is copied out, never across the
    // exchange with the child.
    const auto codex_of = [](const Call& call) {
        return call.state<agent::AgentManager>("manager")->with_registry(
            [](const agent::DriverRegistry& drivers) { return agent::codex_driver(drivers); });
    };

    registry.add("agent_login", Mode::Async,
                 [codex_of](Call& call) -> ipc::Value { return agent::login(codex_of(call)); });
    registry.add("agent_list_models", Mode::Async, [codex_of](Call& call) {
        ipc::Value list = ipc::Value::array();
        // The driver is copied and the child has finished before the loop starts, so an error from
        // either ends the command without a partial list.
        for (const agent::AgentModel& model : agent::list_models(codex_of(call)))
            list.push_back(model.to_json());
        return list;
    });
    registry.add("agent_auth_status", Mode::Async, [](Call&) {
        // Only a definite "not signed in" says false; a state that cannot be told lets the
        // engine itself ask.
        ipc::Value status = ipc::Value::object();
        // Comparing the optional with false gives true for both "signed in" and "unknown", and
        // false only when it holds false.
        status["authenticated"] = codex_sign_in() != false;
        status["account"] = nullptr;
        return status;
    });

    registry.add("engines_overview", Mode::Async, [](Call&) { return overview_answer(); });
    registry.add("engines_sign_in_status", Mode::Async, [](Call&) {
        ipc::Value list = ipc::Value::array();
        for (const EngineSignIn& entry : sign_in_status()) list.push_back(entry.to_json());
        return list;
    });

    registry.add("system_git_available", Mode::Main, [](Call&) { return ipc::Value(on_agent_path("git")); });
    registry.add("system_node_available", Mode::Main,
                 [](Call&) { return ipc::Value(on_agent_path("node")); });
    // Installing git is left to the user's package manager: the command only looks again.
    registry.add("install_system_git", Mode::Async, [](Call&) { return ipc::Value(on_agent_path("git")); });
}

}  // namespace pelko::engines
