#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_engine_script.hpp"
#include "support/files.hpp"

// The fake Claude Code of a notes turn (a meeting's or a circle's), and what its start shows of
// the confined session such a turn runs in.
namespace pelko::test {

// A Claude Code session whose one turn, on the message that names `note`, plays `steps` (the
// agent's work on the note) and ends with "Notes written."; the session then stays open.
inline nlohmann::json notes_session(const std::string& note, const nlohmann::json& steps) {
    using Json = nlohmann::json;
    const auto line = [](const Json& value) { return Json{{"write", value.dump()}}; };
    const auto stream = [&](const Json& event) { return line({{"type", "stream_event"}, {"event", event}}); };
    Json script = Json::array({line({{"type", "system"},
                                     {"subtype", "init"},
                                     {"session_id", "sess-notes"},
                                     {"claude_code_version", "2.1.224"}}),
                               {{"read", true}, {"match", note}},
                               stream({{"type", "message_start"}, {"message", {{"id", "msg_notes"}}}})});
    for (const Json& step : steps) script.push_back(step);
    for (const Json& step :
         {stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}}),
          stream({{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "text_delta"}, {"text", "Notes written."}}}}),
          stream({{"type", "content_block_stop"}, {"index", 0}}),
          line({{"type", "result"}, {"is_error", false}}), Json{{"hang", true}}})
        script.push_back(step);
    return script;
}

// The environment of a program whose only engine is the fake Claude Code playing `engine`.
inline std::map<std::string, std::optional<std::string>> claude_only(const EngineScript& engine) {
    std::map<std::string, std::optional<std::string>> env = engine.env();
    env["PELKO_CLAUDE_BIN"] = EngineScript::binary().string();
    env["PELKO_MANAGED_ENGINES"] = "0";
    return env;
}

// The words after `option` in the arguments, up to the next option.
inline std::vector<std::string> option_words(const std::vector<std::string>& argv,
                                             const std::string& option) {
    std::vector<std::string> words;
    const auto at = std::find(argv.begin(), argv.end(), option);
    for (auto word = at == argv.end() ? at : at + 1; word != argv.end() && !word->starts_with("--"); ++word)
        words.push_back(*word);
    return words;
}

// The start of a notes turn's engine: in `folder`, edits without a card, the shell, the web and
// sub-agents off, and the sandbox on in its settings.
inline void expect_confined_notes_run(const FakeEngineRun& run, const std::filesystem::path& folder) {
    EXPECT_TRUE(std::filesystem::equivalent(run.cwd, folder)) << run.cwd;
    EXPECT_EQ(option_words(run.argv, "--permission-mode"), std::vector<std::string>{"acceptEdits"});
    const std::vector<std::string> off = option_words(run.argv, "--disallowedTools");
    for (const char* tool : {"Bash", "Task", "WebFetch", "WebSearch"})
        EXPECT_NE(std::find(off.begin(), off.end(), tool), off.end()) << tool;
    ASSERT_EQ(option_words(run.argv, "--settings").size(), 1u);
    EXPECT_TRUE(nlohmann::json::parse(run.settings).contains("sandbox")) << run.settings;
}

}  // namespace pelko::test
