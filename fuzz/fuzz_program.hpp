#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The real program under a fuzz target that drives it end to end: `tavlin --headless` (the path in
// PELKO_FUZZ_PROGRAM, as scripts/test sets it) started once for the whole run, in a private home
// and with every service beyond this machine pointed at a closed local port, and reached over its
// instance socket. The targets are built by clang and link none of the program, so all of this
// is plain POSIX.
namespace pelko::fuzz {

// One connection to the instance socket.
class Line {
public:
    explicit Line(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next line; none at the end of the stream or once `timeout` has passed.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

class Program {
public:
    // Starts the program and waits until its socket answers; exits 0 with a message when
    // PELKO_FUZZ_PROGRAM is not set, so a run by hand without it passes.
    // `env` is set for the program on top of the rest.
    static Program& start(const char* target, const std::map<std::string, std::string>& env = {}) {
        static Program* running = nullptr;
        if (running != nullptr) return *running;
        const char* path = std::getenv("PELKO_FUZZ_PROGRAM");
        if (path == nullptr || *path == '\0') {
            std::fprintf(stderr, "%s: PELKO_FUZZ_PROGRAM names no program to drive; nothing to do\n", target);
            std::exit(0);
        }
        running = new Program(path, env);
        std::atexit([] { running->stop(); });
        return *running;
    }

    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path app_data() const { return home_ / "d" / "ai.pelko.desktop"; }

    // One request line on a connection of its own, and its answer line; none when none came.
    std::optional<std::string> request(const std::string& line,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        Line connection(socket_);
        if (!connection.connected() || !connection.send(line + "\n")) return std::nullopt;
        return connection.line(timeout);
    }

    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            if (!stopping_)
                std::fprintf(stderr, "the program ended (%s %d)\n",
                             WIFSIGNALED(status) ? "signal" : "exit code",
                             WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            pid_ = -1;
            return false;
        }
        return true;
    }

    // The end of what the program wrote to standard error, for a finding's report.
    std::string err_tail() const {
        std::ifstream file(home_ / "stderr.log", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        const std::string all = text.str();
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

    // Reports a finding: what went wrong and the program's last words, then aborts, which libFuzzer
    // records as a crash with the input that caused it.
    [[noreturn]] void fail(const std::string& what) {
        std::fprintf(stderr, "%s\n--- the end of the program's standard error ---\n%s\n", what.c_str(),
                     err_tail().c_str());
        std::fflush(stderr);
        std::abort();
    }

private:
    Program(const std::string& program, const std::map<std::string, std::string>& env) {
        char folder[] = "/tmp/pelko-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        home_ = folder;
        socket_ = home_ / "d" / "ai.pelko.desktop" / "tavlin.sock";
        // A closed port on this machine: no input can make the program reach a real service.
        const std::string nowhere = "http://127.0.0.1:9";
        std::map<std::string, std::optional<std::string>> overrides = {
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "d").string()},
            {"XDG_STATE_HOME", (home_ / "s").string()},
            {"XDG_CONFIG_HOME", (home_ / "c").string()},
            {"XDG_CACHE_HOME", (home_ / "k").string()},
            {"PELKO_UNSAFE_ENV", "1"},
            {"PELKO_SESSION_STORE", "file"},
            {"PELKO_MANAGED_ENGINES", "0"},
            {"PELKO_CODEX_BIN", "/bin/false"},
            {"PELKO_CLAUDE_BIN", "/bin/false"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DATABASE_URL", std::nullopt},
        };
        for (const char* service :
             {"CLOUD_URL", "WORKOS_API_URL", "GOOGLE_API_URL", "GITHUB_URL", "DICTATION_MODEL_HOST_URL",
              "PELKO_CLAUDE_RELEASES_URL", "PELKO_GITHUB_API_URL", "PELKO_GITHUB_DOWNLOAD_URL"})
            overrides[service] = nowhere;
        for (const auto& [name, value] : env) overrides[name] = value;
        std::map<std::string, std::string> values;
        for (char** entry = ::environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& [name, value] : overrides) {
            if (value) {
                values[name] = *value;
            } else {
                values.erase(name);
            }
        }
        std::vector<std::string> env_storage;
        for (const auto& [name, value] : values) env_storage.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : env_storage) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program_path = program;
        std::string headless = "--headless";
        char* argv[] = {program_path.data(), headless.data(), nullptr};
        const std::string err_path = (home_ / "stderr.log").string();

        pid_ = ::fork();
        if (pid_ < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (pid_ == 0) {
            // The program ends with the fuzzer, however the fuzzer ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv, envp.data());
            std::_Exit(127);
        }
        wait_ready();
    }

    void wait_ready() {
        // A first start makes the program's database cluster, which takes a while on a busy machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!alive()) fail("the program ended before it served its socket");
            Line line(socket_);
            if (line.connected() && line.send("{\"id\":\"ready\",\"cmd\":\"mica_applied\"}\n")) {
                const std::optional<std::string> answer = line.line(std::chrono::seconds(30));
                if (answer && answer->find("\"ok\":true") != std::string::npos) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fail("the program's socket never answered");
    }

    void stop() {
        stopping_ = true;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 600 && alive(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    pid_t pid_ = -1;
    bool stopping_ = false;
    std::filesystem::path home_;
    std::filesystem::path socket_;
};

}  // namespace pelko::fuzz
