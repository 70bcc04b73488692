#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.hpp"

// The fake engine program (tests/fake_engine) driven from a test: its script file and the
// records of its runs in a private folder.
namespace pelko::test {

// One start of the fake engine: how it was started and every line it read.
struct FakeEngineRun {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd;
    int pid = 0;
    // The text of its --settings file as it started (the file goes with the session).
    std::string settings;
    std::vector<std::string> input;
    // The programs its "spawn" steps left running, in step order.
    std::vector<int> spawned;
};

// A program that runs `program` under the name it was started by, with `env` set in its
// environment (a variable without a value unset): an engine child gets none of the variables of
// this process's environment but those the engines use, so a test hands its engine the rest
// (a fake engine's script, a fake model service's key) this way. It is written in `folder`
// (a private one when not given): a Codex that is confined reads only the folders of its own
// install, which its launcher then has to be in.
std::filesystem::path program_with_env(const std::filesystem::path& program,
                                       const std::map<std::string, std::optional<std::string>>& env,
                                       const std::optional<std::filesystem::path>& folder = std::nullopt);

// While it lives, the fake engine of EngineScript::binary() plays `script` and records its runs in
// `record`; the one made last of those alive is played.
class PlayedScript {
public:
    PlayedScript(std::filesystem::path script, std::filesystem::path record);
    ~PlayedScript();
    PlayedScript(const PlayedScript&) = delete;
    PlayedScript& operator=(const PlayedScript&) = delete;
};

class EngineScript {
public:
    // Makes the folder; while the object lives, FAKE_ENGINE_SCRIPT and FAKE_ENGINE_RECORD point
    // at it in this process's environment, so children of this process play the script too, and
    // binary() plays it whatever environment it is started with.
    explicit EngineScript(std::string_view name);

    // The fake engine, started with the script of the EngineScript made last that still lives.
    static std::filesystem::path binary();

    // Replaces the script: an array of steps, or an object with "by_args" rules.
    void script(const nlohmann::json& steps) const;
    // The runs recorded so far, in start order; forget_runs() removes them.
    std::vector<FakeEngineRun> runs() const;
    void forget_runs() const;

    // The two variables, for a program started with an environment of its own.
    std::map<std::string, std::optional<std::string>> env() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path script_;
    std::filesystem::path record_;
    ScopedEnv script_env_;
    ScopedEnv record_env_;
    PlayedScript played_;
};

// A script of an app-server engine whose one turn runs the standard MCP client (tests/mcp_client)
// with `operations` against the tool server the turn was handed, then waits for its input to
// close; a one-shot "--print" start only waits.
nlohmann::json codex_turn_running_mcp_client(const nlohmann::json& operations);
// What the MCP client runs of the engine's script printed, one value a line, in run order; none
// before the first run.
std::vector<nlohmann::json> mcp_client_lines(const EngineScript& engine);

}  // namespace pelko::test
