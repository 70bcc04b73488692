#include "support/fake_engine_script.hpp"

#include <algorithm>
#include <fstream>

#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"

namespace pelko::test {

namespace {

std::filesystem::path made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

EngineScript::EngineScript(std::string_view name)
    : folder_(temp_dir(name)),
      script_(folder_ / "script.json"),
      record_(made(folder_ / "runs")),
      script_env_("FAKE_ENGINE_SCRIPT", script_.c_str()),
      record_env_("FAKE_ENGINE_RECORD", record_.c_str()) {
    script(nlohmann::json::array());
}

void EngineScript::script(const nlohmann::json& steps) const { write_file(script_, steps.dump()); }

std::vector<FakeEngineRun> EngineScript::runs() const {
    std::vector<FakeEngineRun> runs;
    for (int n = 1;; ++n) {
        std::ifstream file(record_ / ("run-" + std::to_string(n) + ".jsonl"));
        if (!file) return runs;
        FakeEngineRun run;
        std::string line;
        bool first = true;
        while (std::getline(file, line)) {
            const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object()) continue;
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
    return {{"by_args", Json::array({{{"args", {"--print"}}, {"steps", Json::array({{{"wait_eof", true}}})}}})},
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
            if (record.is_object() && record.contains("mcp"))
                for (const nlohmann::json& printed : record["mcp"]) lines.push_back(printed);
        }
    }
    return lines;
}

}  // namespace pelko::test
