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

class EngineScript {
public:
    // Makes the folder; while the object lives, FAKE_ENGINE_SCRIPT and FAKE_ENGINE_RECORD point
    // at it in this process's environment, so children of this process play the script too.
    explicit EngineScript(std::string_view name);

    static std::filesystem::path binary() { return PELKO_FAKE_ENGINE_BINARY; }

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
};

// A script of an app-server engine whose one turn runs the standard MCP client (tests/mcp_client)
// with `operations` against the tool server the turn was handed, then waits for its input to
// close; a one-shot "--print" start only waits.
nlohmann::json codex_turn_running_mcp_client(const nlohmann::json& operations);
// What the MCP client runs of the engine's script printed, one value a line, in run order; none
// before the first run.
std::vector<nlohmann::json> mcp_client_lines(const EngineScript& engine);

}  // namespace pelko::test
