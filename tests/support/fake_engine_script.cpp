/*
 * Keeps one launcher for the fake engine and rewrites it whenever a script comes or goes, so that
 * starting it plays the newest script still alive. An EngineScript owns a folder with its script
 * and run records, registers both through its PlayedScript member, and later parses the run files
 * into FakeEngineRun values. The list of live scripts is shared by the whole process, and the
 * launcher is rewritten only while its mutex is held. Two further functions build a script around
 * the MCP client and collect what that client printed.
 */
#include "support/fake_engine_script.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"

namespace pelko::test {

namespace {

// Hands the folder back once it exists, so a member initializer can create and store it in one
// expression.
std::filesystem::path made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

// The text in single quotes for a shell: each ' becomes '\''.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Writes the program whole under a hidden name and renames it into place, so an engine started
// while it is replaced runs the old one or the new one, never a part.
void write_program(const std::filesystem::path& path, const std::filesystem::path& program,
                   const std::map<std::string, std::optional<std::string>>& env) {
    std::string text = "#!/bin/bash\n";
    // A with the value it's becomes export A='it'\''s', and A without a value becomes unset A.
    // Names go in unquoted, so they have to be valid shell names.
    for (const auto& [name, value] : env)
        text += value ? "export " + name + "=" + quoted(*value) + "\n" : "unset " + name + "\n";
    // The -a option of bash's exec passes the launcher's own path on as argv[0], and exec keeps
    // the process id.
    text += "exec -a \"$0\" " + quoted(program.string()) + " \"$@\"\n";
    // The hidden file lies beside its target because a rename replaces in one step only within a
    // file system. For /x/engine and process 42 it is /x/.engine-42.
    const std::filesystem::path hidden =
        path.parent_path() / ("." + path.filename().string() + "-" + std::to_string(::getpid()));
    write_file(hidden, text);
    // Made executable before the rename, so the final name never shows a file that cannot be
    // started.
    std::filesystem::permissions(hidden, std::filesystem::perms::owner_all);
    std::filesystem::rename(hidden, path);
}

struct Played {
    std::mutex mutex;
    struct Live {
        // Serves only as an identity to find the entry again; it is not dereferenced.
        const PlayedScript* owner;
        std::filesystem::path script;
        std::filesystem::path record;
    };
    // In order of construction, newest last; read and changed only with the mutex held.
    std::vector<Live> live;
    std::filesystem::path program = temp_dir("fake-engine") / "fake_engine";
};

Played& played() {
    // Never destroyed: a script may go while static destructors run.
    static Played* state = new Played;
    return *state;
}

// Rewrites the fake engine's program for the script made last that lives (none: no script).
void replay(const Played& state) {
    // The caller holds state.mutex. With no live script the map stays empty, and the launcher
    // passes its own environment on unchanged.
    std::map<std::string, std::optional<std::string>> env;
    if (!state.live.empty()) {
        env["FAKE_ENGINE_SCRIPT"] = state.live.back().script.string();
        env["FAKE_ENGINE_RECORD"] = state.live.back().record.string();
    }
    write_program(state.program, PELKO_FAKE_ENGINE_BINARY, env);
}

}  // namespace

std::filesystem::path program_with_env(const std::filesystem::path& program,
                                       const std::map<std::string, std::optional<std::string>>& env,
                                       const std::optional<std::filesystem::path>& folder) {
    // With folder /f and program /bin/tool the launcher is /f/tool-with-env, and a second call
    // with the same two replaces it.
    const std::filesystem::path path = folder ? *folder / (program.filename().string() + "-with-env")
                                              : temp_dir("engine-env") / program.filename();
    write_program(path, program, env);
    return path;
}

PlayedScript::PlayedScript(std::filesystem::path script, std::filesystem::path record) {
    Played& state = played();
    std::lock_guard lock(state.mutex);
    state.live.push_back({this, std::move(script), std::move(record)});
    replay(state);
}

PlayedScript::~PlayedScript() {
    Played& state = played();
    std::lock_guard lock(state.mutex);
    // Erases by owner instead of dropping the last entry, so scripts may end in any order; the
    // rewrite then falls back to the newest one left.
    std::erase_if(state.live, [&](const Played::Live& live) { return live.owner == this; });
    replay(state);
}

std::filesystem::path EngineScript::binary() {
    Played& state = played();
    std::lock_guard lock(state.mutex);
    // Covers a call made before any script existed, when nothing has written the launcher yet.
    if (!std::filesystem::exists(state.program)) replay(state);
    return state.program;
}

// The members build on each other in their declared order: the paths first, then the variables and
// the registration that use them. Destruction runs backwards, so the script is withdrawn from the
// launcher before its paths go.
EngineScript::EngineScript(std::string_view name)
    : folder_(temp_dir(name)),
      script_(folder_ / "script.json"),
      record_(made(folder_ / "runs")),
      script_env_("FAKE_ENGINE_SCRIPT", script_.c_str()),
      record_env_("FAKE_ENGINE_RECORD", record_.c_str()),
      played_(script_, record_) {
    script(nlohmann::json::array());
}

void EngineScript::script(const nlohmann::json& steps) const { write_file(script_, steps.dump()); }

std::vector<FakeEngineRun> EngineScript::runs() const {
    std::vector<FakeEngineRun> runs;
    for (int n = 1;; ++n) {
        std::ifstream file(record_ / ("run-" + std::to_string(n) + ".jsonl"));
        // The first number without a file ends the list, so this is the only way out of the loop.
        if (!file) return runs;
        FakeEngineRun run;
        std::string line;
        bool first = true;
        while (std::getline(file, line)) {
            // With exceptions off, a broken line parses to a discarded value, which is no object
            // and is skipped.
            const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object()) continue;
            // The first object in the file is taken as the start record, and keys it lacks get
            // empty defaults. Later objects count only by their "in" or "spawned" key.
            if (first) {
                run.argv = entry.value("argv", std::vector<std::string>{});
                run.env = entry.value("env", std::map<std::string, std::string>{});
                run.cwd = entry.value("cwd", std::string());
                run.pid = entry.value("pid", 0);
                run.settings = entry.value("settings", std::string());
                first = false;
            } else if (entry.contains("in")) {
                run.input.push_back(entry["in"].get<std::string>());
            } else if (entry.contains("spawned")) {
                run.spawned.push_back(entry["spawned"].get<int>());
            }
        }
        runs.push_back(std::move(run));
    }
}

void EngineScript::forget_runs() const {
    std::filesystem::remove_all(record_);
    std::filesystem::create_directories(record_);
}

std::map<std::string, std::optional<std::string>> EngineScript::env() const {
    return {{"FAKE_ENGINE_SCRIPT", script_.string()}, {"FAKE_ENGINE_RECORD", record_.string()}};
}

nlohmann::json codex_turn_running_mcp_client(const nlohmann::json& operations) {
    using engine_step::read;
    using engine_step::respond;
    using Json = nlohmann::json;
    // A start with --print takes the by_args rule; others play the steps. Each respond answers the
    // read just before it, so the pairs must stay together and in the order initialize, thread,
    // turn.
    return {
        {"by_args", Json::array({{{"args", {"--print"}}, {"steps", Json::array({{{"wait_eof", true}}})}}})},
        {"steps", Json::array({read("initialize"),
                               respond(Json::object()),
                               read("thread/"),
                               respond({{"thread", {{"id", "th-1"}}}}),
                               read("turn/start"),
                               respond(Json::object()),
                               {{"mcp_client",
                                 {{"program", node_program().string()},
                                  {"script", (mcp_client_dir() / "client.mjs").string()},
                                  {"operations", operations}}}},
                               {{"wait_eof", true}}})}};
}

std::vector<nlohmann::json> mcp_client_lines(const EngineScript& engine) {
    std::vector<nlohmann::json> lines;
    const std::filesystem::path runs = engine.folder() / "runs";
    if (!std::filesystem::is_directory(runs)) return lines;
    std::vector<std::filesystem::path> records;
    for (const auto& entry : std::filesystem::directory_iterator(runs)) records.push_back(entry.path());
    std::sort(records.begin(), records.end());
    for (const std::filesystem::path& path : records) {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            // One record may hold several printed values; they are flattened into the one list.
            if (record.is_object() && record.contains("mcp"))
                for (const nlohmann::json& printed : record["mcp"]) lines.push_back(printed);
        }
    }
    return lines;
}

}  // namespace pelko::test
