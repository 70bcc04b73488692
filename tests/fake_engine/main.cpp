// A stand-in for an engine's command-line program: it records how it was started and every
// line it reads, and plays a script of writes, reads, pauses and exits. Tests point the
// engine's override variable at it.
#include <fcntl.h>
#include <unistd.h>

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
    explicit Recorder(const char* dir) {
        if (dir == nullptr) return;
        for (int n = 1; n < 10'000; ++n) {
            const std::string path = std::string(dir) + "/run-" + std::to_string(n) + ".jsonl";
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ >= 0 || errno != EEXIST) return;
        }
    }
    ~Recorder() {
        if (fd_ >= 0) ::close(fd_);
    }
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

void write_out(const std::string& text) {
    std::cout << text << '\n';
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Recorder record(std::getenv("FAKE_ENGINE_RECORD"));
    {
        Json env = Json::object();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto eq = text.find('=');
            if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
        }
        char cwd[4096];
        Json start = {{"argv", Json(std::vector<std::string>(argv, argv + argc))},
                      {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string()},
                      {"env", env},
                      {"pid", ::getpid()}};
        record.line(start);
    }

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
        } else if (step.contains("write_bytes")) {
            write_out(std::string(step["write_bytes"].get<std::size_t>(), 'x'));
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
