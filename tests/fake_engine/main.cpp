// A stand-in for an engine's command-line program: it records how it was started and every
// line it reads, and plays a script of writes, reads, pauses and exits. Tests point the
// engine's override variable at it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;

class Recorder {
public:
    // The record of this run is named run-1, run-2, ... in start order. It is written beside
    // under a hidden name and linked into place, so a test that sees run-N sees its start line
    // whole: a record created empty and written after would be read as a run started from
    // nowhere, with no arguments.
    Recorder(const char* dir, const Json& start) {
        if (dir == nullptr) return;
        const std::string hidden = std::string(dir) + "/.starting-" + std::to_string(::getpid());
        fd_ = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        line(start);
        bool placed = false;
        for (int n = 1; n < 10'000 && !placed; ++n) {
            const std::string path = std::string(dir) + "/run-" + std::to_string(n) + ".jsonl";
            placed = ::link(hidden.c_str(), path.c_str()) == 0;
            if (!placed && errno != EEXIST) break;
        }
        ::unlink(hidden.c_str());
        if (!placed) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Recorder() {
        if (fd_ >= 0) ::close(fd_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void line(const Json& value) {
        if (fd_ < 0) return;
        const std::string text = value.dump() + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

bool contains_all(const std::vector<std::string>& args, const Json& wanted) {
    for (const auto& word : wanted) {
        bool found = false;
        for (const auto& arg : args) found = found || arg == word.get<std::string>();
        if (!found) return false;
    }
    return true;
}

// "$ID" anywhere in a string value stands for the id of the last line read.
Json with_id(const Json& value, const Json& id) {
    if (value.is_string() && value.get<std::string>() == "$ID") return id;
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = with_id(it.value(), id);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(with_id(item, id));
        return out;
    }
    return value;
}

// The value of `--name` in the arguments, or empty.
std::string option_value(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return {};
}

// Whether a hook matcher ("Read|Bash|...", or empty for every tool) names the tool.
bool matches(const std::string& matcher, const std::string& tool) {
    if (matcher.empty() || matcher == "*") return true;
    std::size_t start = 0;
    while (start <= matcher.size()) {
        const std::size_t bar = std::min(matcher.find('|', start), matcher.size());
        if (matcher.compare(start, bar - start, tool) == 0) return true;
        start = bar + 1;
    }
    return false;
}

struct HookRun {
    int exit = -1;
    std::string out;
};

// Runs one hook command as the engine does: the program found on PATH with its arguments and no
// shell, the hook input on its standard input, its standard output collected until it exits.
HookRun run_hook(const Json& hook, const std::string& input) {
    std::vector<std::string> words{hook.value("command", std::string())};
    for (const auto& arg : hook.value("args", Json::array())) words.push_back(arg.get<std::string>());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    HookRun run;
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return run;
    }
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(to_child[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(to_child[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(from_child[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The address and bearer token of the native tool server as the engine was handed them: the
// "tavlin" entry of the --mcp-config file, or the "-c" overrides with the token's variable.
std::pair<std::string, std::string> native_tool_server(const std::vector<std::string>& args) {
    const std::string config_path = option_value(args, "--mcp-config");
    if (!config_path.empty()) {
        std::ifstream file(config_path);
        std::stringstream text;
        text << file.rdbuf();
        const Json config = Json::parse(text.str(), nullptr, false);
        if (config.is_object() && config.contains("mcpServers") && config["mcpServers"].contains("tavlin")) {
            const Json& entry = config["mcpServers"]["tavlin"];
            std::string token = entry.value("headers", Json::object()).value("Authorization", std::string());
            if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);
            return {entry.value("url", std::string()), token};
        }
    }
    const std::string prefix = "mcp_servers.tavlin.url=\"";
    std::string url;
    for (const std::string& arg : args) {
        if (arg.rfind(prefix, 0) == 0 && arg.size() > prefix.size())
            url = arg.substr(prefix.size(), arg.size() - prefix.size() - 1);
    }
    const char* token = std::getenv("TAVLIN_MCP_TOKEN");
    return {url, token != nullptr ? token : ""};
}

void write_out(const std::string& text) {
    std::cout << text << '\n';
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Recorder record(std::getenv("FAKE_ENGINE_RECORD"), [&] {
        Json env = Json::object();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto eq = text.find('=');
            if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
        }
        char cwd[4096];
        // The session's files go when the session ends; what it was started with stays on record.
        std::stringstream settings;
        if (const std::string path = option_value(args, "--settings"); !path.empty())
            settings << std::ifstream(path).rdbuf();
        return Json{{"argv", Json(std::vector<std::string>(argv, argv + argc))},
                    {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string()},
                    {"env", env},
                    {"pid", ::getpid()},
                    {"settings", settings.str()}};
    }());

    Json script = Json::array();
    if (const char* path = std::getenv("FAKE_ENGINE_SCRIPT")) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        script = Json::parse(text.str(), nullptr, false);
        if (script.is_discarded()) {
            std::cerr << "fake engine: unreadable script " << path << '\n';
            return 90;
        }
    }
    if (script.is_object()) {
        Json steps = script.value("steps", Json::array());
        for (const auto& rule : script.value("by_args", Json::array())) {
            if (contains_all(args, rule.value("args", Json::array()))) {
                steps = rule.value("steps", Json::array());
                break;
            }
        }
        script = steps;
    }

    Json last_id = nullptr;
    auto read_line = [&](std::string& line) {
        if (!std::getline(std::cin, line)) return false;
        record.line({{"in", line}});
        const Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("id")) last_id = parsed["id"];
        return true;
    };

    for (const auto& step : script) {
        if (step.contains("read")) {
            const std::string match = step.value("match", std::string());
            std::string line;
            bool got = false;
            while (read_line(line)) {
                if (match.empty() || line.find(match) != std::string::npos) {
                    got = true;
                    break;
                }
            }
            if (!got) return step.value("eof_exit", 0);
        } else if (step.contains("wait_eof")) {
            std::string line;
            while (read_line(line)) {
            }
        } else if (step.contains("write")) {
            const Json& value = step["write"];
            write_out(value.is_string() ? value.get<std::string>() : with_id(value, last_id).dump());
        } else if (step.contains("respond")) {
            write_out(Json{{"id", last_id}, {"result", with_id(step["respond"], last_id)}}.dump());
        } else if (step.contains("write_hex")) {
            // Bytes no JSON string can carry (invalid UTF-8), then a line feed.
            const std::string hex = step["write_hex"].get<std::string>();
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
            write_out(bytes);
        } else if (step.contains("write_bytes")) {
            write_out(std::string(step["write_bytes"].get<std::size_t>(), 'x'));
        } else if (step.contains("hook")) {
            // The engine's PreToolUse step: every matching command hook of the --settings file
            // decides the tool call; a denial becomes the failed tool result the engine writes.
            const Json& call = step["hook"];
            const std::string tool = call.value("tool_name", std::string());
            const std::string tool_use_id = call.value("tool_use_id", std::string("toolu_fake"));
            Json input = {{"session_id", "fake-session"},
                          {"transcript_path", ""},
                          {"cwd", ""},
                          {"permission_mode", option_value(args, "--permission-mode")},
                          {"hook_event_name", "PreToolUse"},
                          {"tool_name", tool},
                          {"tool_input", call.value("tool_input", Json::object())},
                          {"tool_use_id", tool_use_id}};
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd) != nullptr) input["cwd"] = std::string(cwd);
            std::ifstream settings_file(option_value(args, "--settings"));
            std::stringstream settings_text;
            settings_text << settings_file.rdbuf();
            const Json settings = Json::parse(settings_text.str(), nullptr, false);
            std::string decision = "allow";
            std::string reason;
            Json runs = Json::array();
            if (settings.is_object() && settings.contains("hooks")) {
                for (const auto& group : settings["hooks"].value("PreToolUse", Json::array())) {
                    if (!matches(group.value("matcher", std::string()), tool)) continue;
                    for (const auto& hook : group.value("hooks", Json::array())) {
                        if (hook.value("type", std::string()) != "command") continue;
                        const HookRun run = run_hook(hook, input.dump());
                        const Json answer = Json::parse(run.out, nullptr, false);
                        runs.push_back(
                            {{"exit", run.exit}, {"answer", answer.is_discarded() ? Json(run.out) : answer}});
                        if (answer.is_object() && answer.contains("hookSpecificOutput")) {
                            const Json& output = answer["hookSpecificOutput"];
                            if (output.value("permissionDecision", std::string()) == "deny") {
                                decision = "deny";
                                reason = output.value("permissionDecisionReason", std::string());
                            }
                        }
                    }
                }
            }
            record.line({{"hook", runs}});
            const bool denied = decision == "deny";
            Json result = {{"type", "tool_result"},
                           {"tool_use_id", tool_use_id},
                           {"is_error", denied},
                           {"content", denied ? reason : std::string("done")}};
            write_out(
                Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({result})}}}}
                    .dump());
        } else if (step.contains("mcp_client")) {
            // A tool call the agent makes: the MCP client program run against the native tool
            // server this engine was handed; its output lines are recorded.
            const Json& client = step["mcp_client"];
            const auto [url, token] = native_tool_server(args);
            Json hook = {{"command", client.value("program", std::string("node"))},
                         {"args",
                          {client.value("script", std::string()), url, token,
                           client.value("operations", Json::array()).dump()}}};
            const HookRun run = run_hook(hook, "");
            Json lines = Json::array();
            std::stringstream out(run.out);
            for (std::string line; std::getline(out, line);) {
                if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
            }
            record.line({{"mcp", lines}, {"exit", run.exit}});
        } else if (step.contains("edit_file")) {
            // The engine's edit tool: the one place of `find` in the file at `path` (relative to
            // the working folder) becomes `replace`; a text found nowhere or twice ends the run.
            const Json& edit = step["edit_file"];
            const std::string path = edit.value("path", std::string());
            const std::string find = edit.value("find", std::string());
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            std::string content = text.str();
            const std::size_t at = find.empty() ? std::string::npos : content.find(find);
            if (!in || at == std::string::npos || content.find(find, at + 1) != std::string::npos) {
                std::cerr << "fake engine: no single place of the text to edit in " << path << '\n';
                return 92;
            }
            content.replace(at, find.size(), edit.value("replace", std::string()));
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out.flush()) {
                std::cerr << "fake engine: could not write " << path << '\n';
                return 92;
            }
        } else if (step.contains("spawn")) {
            // A helper the engine leaves running beside itself in its process group, as the
            // engine's proxies are; it holds none of the engine's streams.
            std::vector<std::string> words;
            for (const auto& word : step["spawn"]) words.push_back(word.get<std::string>());
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            for (int fd = 0; fd < 3; ++fd)
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            pid_t pid = -1;
            const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (spawned != 0) {
                std::cerr << "fake engine: could not spawn " << words.front() << '\n';
                return 93;
            }
            record.line({{"spawned", pid}});
        } else if (step.contains("stderr")) {
            std::cerr << step["stderr"].get<std::string>() << '\n';
            std::cerr.flush();
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        } else if (step.contains("hang")) {
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (step.contains("close_stdout")) {
            std::cout.flush();
            ::close(STDOUT_FILENO);
        } else if (step.contains("exit")) {
            std::cout.flush();
            return step["exit"].get<int>();
        } else {
            std::cerr << "fake engine: unknown step " << step.dump() << '\n';
            return 91;
        }
    }
    return 0;
}
