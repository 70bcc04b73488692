#include "support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/percent.hpp"

extern char** environ;

namespace pelko::test {
namespace {

pid_t spawn(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& out,
            const std::filesystem::path& err) {
    std::vector<std::string> argv_storage{PELKO_TAVLIN_BINARY};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env_storage = merged_environment(env);
    std::vector<char*> envp;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error(std::string("spawn tavlin: ") + std::strerror(result));
    return pid;
}

// Waits for the child; nullopt when the time ran out.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : values) result.push_back(name + "=" + value);
    return result;
}

std::map<std::string, std::optional<std::string>> home_environment(const std::filesystem::path& home) {
    return {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "d").string()},
        {"XDG_STATE_HOME", (home / "s").string()},
        {"XDG_CONFIG_HOME", (home / "c").string()},
        {"XDG_CACHE_HOME", (home / "k").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"PELKO_UNSAFE_ENV", std::nullopt},
        {"DATABASE_URL", std::nullopt},
    };
}

Program::Program(Options options) {
    home_ = options.home ? *options.home : temp_dir("p");
    // A home that held a program before may still hold its server: a killed program's server
    // stops on its own when told of its parent's death, and one past the exit's time-out finishes
    // its shutdown checkpoint alone. Starting beside it would meet its lock file, so the next
    // start waits for the folder to be free, as a user's next launch would in time.
    if (options.home) server_stopped(app_data());
    env_ = home_environment(home_);
    for (const auto& [name, value] : options.env) env_[name] = value;
    if (!options.env.contains("CLOUD_URL")) {
        cloud_ = std::make_unique<FakeHttp>();
        cloud_->on("GET", "/releases/gate", FakeResponse::json(200, "{}"));
        env_["CLOUD_URL"] = cloud_->base_url();
        if (!options.env.contains("PELKO_UNSAFE_ENV")) env_["PELKO_UNSAFE_ENV"] = "1";
    }
    err_file_ =
        home_ / ("stderr-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log");
    pid_ = spawn(options.args, env_, "/dev/null", err_file_);
}

Program::~Program() {
    if (running()) terminate();
}

bool Program::running() {
    if (exit_code_) return false;
    if (auto code = wait_for(pid_, std::chrono::milliseconds(0))) {
        exit_code_ = code;
        return false;
    }
    return true;
}

std::filesystem::path Program::app_data() const { return home_ / "d" / "ai.pelko.desktop"; }

std::filesystem::path Program::socket_path() const { return app_data() / "tavlin.sock"; }

std::string Program::request_line(const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to " + socket_path().string() + ": " + std::strerror(errno));
    }
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request = line + "\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    ssize_t got = 0;
    // A socket with a receive time-out is never restarted after a signal handler ran (the test
    // process catches some, the C library's own among them), so an interrupted read is read again.
    while (((got = ::recv(fd, &c, 1, 0)) == 1 && c != '\n') || (got < 0 && errno == EINTR)) {
        if (got == 1) answer.push_back(c);
    }
    const int error = errno;
    ::close(fd);
    // An answer cut short is the program's fault or a time-out: say which, with the request.
    if (got != 1) {
        throw std::runtime_error((got == 0 ? std::string("the program closed the connection")
                                           : "reading the answer: " + std::string(std::strerror(error))) +
                                 " after " + std::to_string(answer.size()) + " bytes of the answer to " +
                                 line.substr(0, 200));
    }
    return answer;
}

IpcAnswer Program::ipc(const std::string& command, const nlohmann::json& args) {
    nlohmann::json request = {{"id", 7}, {"cmd", command}, {"args", args}};
    std::string line;
    try {
        line = request_line(request.dump());
    } catch (const std::runtime_error& e) {
        const std::string log = err();
        throw std::runtime_error(std::string(e.what()) + (running() ? "" : " (the program has ended)") +
                                 "; the end of its log:\n" +
                                 log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    }
    auto answer = nlohmann::json::parse(line);
    if (answer.value("ok", false)) return {true, answer["value"]};
    return {false, answer["error"]};
}

bool Program::wait_ready(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return false;
        try {
            if (ipc("mica_applied").ok) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int Program::terminate(int signal_number, std::chrono::seconds timeout) {
    if (exit_code_) return *exit_code_;
    ::kill(pid_, signal_number);
    exit_code_ = wait_for(pid_, timeout);
    if (!exit_code_) {
        ::kill(pid_, SIGKILL);
        exit_code_ = wait_for(pid_, std::chrono::seconds(10));
        throw std::runtime_error("tavlin did not end within the time-out after signal " +
                                 std::to_string(signal_number));
    }
    return *exit_code_;
}

void Program::kill_hard() {
    ::kill(pid_, SIGKILL);
    exit_code_ = wait_for(pid_, std::chrono::seconds(10));
}

std::string Program::err() const { return read_file(err_file_); }

Finished run_tavlin(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::chrono::seconds timeout) {
    auto dir = temp_dir("r");
    pid_t pid = spawn(args, env, dir / "out", dir / "err");
    auto code = wait_for(pid, timeout);
    if (!code) {
        ::kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(10));
        throw std::runtime_error("tavlin did not finish within the time-out");
    }
    return {*code, read_file(dir / "out"), read_file(dir / "err")};
}

std::string embedded_database_url(const Program& program) {
    std::ifstream pid_file(program.app_data() / "pgdata" / "postmaster.pid");
    std::string line;
    std::string port;
    for (int number = 1; number <= 4 && std::getline(pid_file, line); ++number) port = line;
    std::ifstream password_file(program.app_data() / "pg-password");
    std::string password;
    std::getline(password_file, password);
    return "postgres://postgres:" + percent::encode(password, percent::UNRESERVED_MARKS) +
           "@127.0.0.1:" + port + "/pelko";
}

pid_t server_pid(const std::filesystem::path& app_data) {
    std::ifstream lock_file(app_data / "pgdata" / "postmaster.pid");
    pid_t pid = 0;
    lock_file >> pid;
    return pid;
}

std::string process_stat(pid_t pid) {
    try {
        return read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        // A process that ends between the file's opening and its reading fails the read (ESRCH).
        return {};
    }
}

char process_state(pid_t pid) {
    const std::string text = process_stat(pid);
    // "123 (name) S …": the command name may hold spaces and parentheses of its own.
    const auto end_of_name = text.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? 0 : text[end_of_name + 2];
}

pid_t parent_of(pid_t pid) {
    const std::string text = process_stat(pid);
    // "123 (name) S 45 …": the command name may hold spaces and parentheses of its own.
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(end_of_name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

bool server_stopped(const std::filesystem::path& app_data) {
    const auto pid_file = app_data / "pgdata" / "postmaster.pid";
    for (int wait = 0; wait < 1200 && std::filesystem::exists(pid_file); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !std::filesystem::exists(pid_file);
}

std::filesystem::path home_with_cluster() {
    Program created;
    if (!created.wait_ready()) throw std::runtime_error("the program did not start:\n" + created.err());
    if (created.terminate() != 0) throw std::runtime_error("the program did not stop:\n" + created.err());
    // Past the exit's time-out the server finishes stopping on its own.
    if (!server_stopped(created.app_data()))
        throw std::runtime_error("the server did not stop:\n" + created.err());
    return created.home();
}

std::optional<nlohmann::json> value_of_expected_kind(const std::string& expected,
                                                     const nlohmann::json& uuid) {
    using Json = nlohmann::json;
    if (expected.find("UUID") != std::string::npos || expected.find("uuid") != std::string::npos) return uuid;
    if (expected.starts_with("a string") || expected.starts_with("string")) return Json("probe");
    if (expected.starts_with("a boolean")) return Json(false);
    if (expected.starts_with("f32") || expected.starts_with("f64")) return Json(1.5);
    static const std::regex INTEGER(R"(^(u|i)(8|16|32|64|128|size)\b.*|^an? integer.*)");
    if (std::regex_match(expected, INTEGER)) return Json(1);
    if (expected.starts_with("a sequence")) return Json::array();
    if (expected.starts_with("a map") || expected.starts_with("struct")) return Json::object();
    static const std::regex VARIANT("^(?:one of )?`([^`]*)`.*");
    std::smatch match;
    if (std::regex_match(expected, match, VARIANT)) return Json(match[1].str());
    return std::nullopt;
}

}  // namespace pelko::test
