#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/driver.hpp"
#include "engines/claude.hpp"
#include "support/env.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/json.hpp"

// Claude Code sessions run by a test: the session loop on a thread of its own, its events read
// as text lines, and the fake engine's record of how it was started and what it read.
namespace pelko::test {

// One session loop on its own thread; the test holds the command sender and reads the events.
class RunningSession {
public:
    using Body = std::function<void(agent::CommandReceiver, agent::EventSender)>;

    explicit RunningSession(Body body) {
        auto [command_sender, command_receiver] = agent::command_channel();
        auto [event_sender, event_receiver] = agent::event_channel();
        commands_ = std::move(command_sender);
        events_ = std::move(event_receiver);
        thread_ = std::thread([body = std::move(body), receiver = std::move(command_receiver),
                               sender = std::move(event_sender)]() mutable {
            std::optional<std::string> error;
            try {
                body(std::move(receiver), sender);
            } catch (const std::exception& e) {
                error = full_message(e);
            }
            agent::send_event(sender, agent::session_event::Ended{std::move(error)});
        });
    }
    ~RunningSession() {
        commands_.close();
        if (thread_.joinable()) thread_.join();
    }
    RunningSession(const RunningSession&) = delete;
    RunningSession& operator=(const RunningSession&) = delete;

    void send(agent::SessionCommand command) { commands_.send(std::move(command)); }
    void close_commands() { commands_.close(); }

    // Reads events until one whose line contains `text` arrived (true) or a generous time ran
    // out; every event read is kept in lines().
    bool wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(120)) {
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_) {
            std::optional<agent::SessionEvent> event = events_.recv_until(deadline);
            if (!event) return false;
            const std::string line = render(*event);
            lines_.push_back(line);
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Waits for the session's end: its error's whole chain, or none when it ended well.
    std::optional<std::string> ended() {
        EXPECT_TRUE(wait_for("ended:")) << "the session did not end";
        return end_error_;
    }

    // The events read so far, "ended:" last once the session ended.
    const std::vector<std::string>& lines() const { return lines_; }
    // The agent events read so far, each as its compact JSON, with the resume cursor as
    // "cursor:<id>".
    std::vector<std::string> agent_lines() const {
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            if (!line.starts_with("ended:")) found.push_back(line);
        }
        return found;
    }

private:
    std::string render(const agent::SessionEvent& event) {
        if (const auto* cursor = std::get_if<agent::session_event::ExternalThreadId>(&event))
            return "cursor:" + cursor->id;
        if (const auto* agent_event = std::get_if<agent::session_event::Event>(&event))
            return agent_event->event.to_text();
        if (const auto* status = std::get_if<agent::session_event::McpStatus>(&event))
            return "mcp:" + status->server + ":" + status->status;
        const auto& end = std::get<agent::session_event::Ended>(event);
        ended_ = true;
        end_error_ = end.error;
        return "ended:" + end.error.value_or("");
    }

    agent::CommandSender commands_;
    agent::EventReceiver events_;
    std::thread thread_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::optional<std::string> end_error_;
};

// The fake engine's record of one run: its start line and what it read and decided.
struct FakeRun {
    json::Json start;
    std::vector<std::string> input;
    std::vector<json::Json> hooks;

    std::vector<std::string> argv() const { return start["argv"].get<std::vector<std::string>>(); }
    std::optional<std::string> env(const std::string& name) const {
        if (!start["env"].contains(name)) return std::nullopt;
        return start["env"][name].get<std::string>();
    }
};

inline std::optional<FakeRun> read_fake_run(const std::filesystem::path& record_dir, int run = 1) {
    std::ifstream file(record_dir / ("run-" + std::to_string(run) + ".jsonl"));
    if (!file) return std::nullopt;
    FakeRun found;
    std::string line;
    bool first = true;
    while (std::getline(file, line)) {
        const json::Json value = json::Json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        if (first) {
            found.start = value;
            first = false;
        } else if (value.contains("in")) {
            found.input.push_back(value["in"].get<std::string>());
        } else if (value.contains("hook")) {
            found.hooks.push_back(value["hook"]);
        }
    }
    if (first) return std::nullopt;
    return found;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The "init" line Claude Code writes first.
inline json::Json init_line(const std::string& session_id) {
    return {{"type", "system"},
            {"subtype", "init"},
            {"session_id", session_id},
            {"claude_code_version", "2.1.224"}};
}

inline json::Json stream_line(const json::Json& event) {
    return {{"type", "stream_event"}, {"event", event}};
}

// A private home (HOME, the XDG folders) and the fake engine's script and record, for the scope.
class ClaudeHome {
public:
    explicit ClaudeHome(std::string_view name)
        : root_(temp_dir(name)),
          home_env_("HOME", (root_ / "home").c_str()),
          data_env_("XDG_DATA_HOME", (root_ / "home" / "data").c_str()),
          runtime_env_("XDG_RUNTIME_DIR", nullptr),
          script_env_("FAKE_ENGINE_SCRIPT", (root_ / "script.json").c_str()),
          record_env_("FAKE_ENGINE_RECORD", (root_ / "record").c_str()),
          played_(root_ / "script.json", root_ / "record") {
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "record");
        std::filesystem::create_directories(root_ / "work");
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path work() const { return root_ / "work"; }
    std::filesystem::path record() const { return root_ / "record"; }
    // Where the session files go with no runtime folder: the app data folder's "run".
    std::filesystem::path run_dir() const { return root_ / "home" / "data" / "ai.pelko.desktop" / "run"; }

    // Replaces the fake engine's script and forgets its earlier runs.
    void script(const json::Json& steps) {
        write_file(root_ / "script.json", steps.dump());
        std::filesystem::remove_all(record());
        std::filesystem::create_directories(record());
    }

private:
    std::filesystem::path root_;
    ScopedEnv home_env_;
    ScopedEnv data_env_;
    ScopedEnv runtime_env_;
    ScopedEnv script_env_;
    ScopedEnv record_env_;
    PlayedScript played_;
};

inline agent::SessionOptions session_options(const std::filesystem::path& cwd, const std::string& thread_id) {
    agent::SessionOptions options;
    options.cwd = cwd;
    options.developer_instructions = "Work carefully.";
    options.thread_id = thread_id;
    options.workspace_id = "00000000-0000-4000-8000-000000000001";
    return options;
}

}  // namespace pelko::test
