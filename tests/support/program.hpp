#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The real program under test: `tavlin --headless` started as a child process with a
// private home (HOME and the XDG folders in a short temporary path), driven over its
// instance socket. A program whose test names no cloud of its own (CLOUD_URL) is pointed at a
// fake one of its own, behind the open configuration gate, so no test ever reaches the real one.
namespace pelko::test {

class FakeHttp;

struct IpcAnswer {
    bool ok;
    nlohmann::json value;  // the result, or the message string
};

// What a finished child printed and how it ended.
struct Finished {
    int exit_code;  // -signal when killed by a signal
    std::string out;
    std::string err;
};

class Program {
public:
    struct Options {
        // Extra environment (a null value unsets the variable).
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> args{"--headless"};
        // Reuse another program's home (a restart on the same data).
        std::optional<std::filesystem::path> home;
    };

    explicit Program(Options options);
    Program() : Program(Options{}) {}
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits until the socket answers a call; false when the process ended first or the
    // time ran out.
    bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(120));
    bool running();

    // One call over the socket.
    IpcAnswer ipc(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
    // A raw request line; gives the answer line.
    std::string request_line(const std::string& line);

    // SIGTERM (or another signal) and wait; gives the exit code (-signal when killed).
    int terminate(int signal_number = 15, std::chrono::seconds timeout = std::chrono::seconds(60));
    void kill_hard();

    // What the program wrote to standard error so far.
    std::string err() const;
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path app_data() const;
    std::filesystem::path socket_path() const;
    // The environment the program runs with, for a second launch or a `tavlin ipc` client.
    std::map<std::string, std::optional<std::string>> environment() const { return env_; }
    pid_t pid() const { return pid_; }
    // The cloud the harness gave the program, which answers the release gate as a cloud that
    // sets no minimum; null when the test named its own.
    FakeHttp* cloud() const { return cloud_.get(); }

private:
    std::unique_ptr<FakeHttp> cloud_;
    std::filesystem::path home_;
    std::map<std::string, std::optional<std::string>> env_;
    std::filesystem::path err_file_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Runs the tavlin binary with `args` in `env` to its end, capturing its output.
Finished run_tavlin(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::chrono::seconds timeout = std::chrono::seconds(120));

// This process's environment with `overrides` applied (a null value unsets the variable), as
// "NAME=value" entries for a child.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& overrides);

// A value of the kind an argument's refusal says it expected ("expected a string", "expected a
// UUID", "one of `a`, `b`", ...), `uuid` where it asks for one; none when no value can be made.
std::optional<nlohmann::json> value_of_expected_kind(const std::string& expected, const nlohmann::json& uuid);

// A private home folder with the XDG variables pointing inside it.
std::map<std::string, std::optional<std::string>> home_environment(const std::filesystem::path& home);

// The address of a running program's own embedded database, reached as the program reaches it:
// the port its server wrote into the cluster's lock file and the password kept beside the cluster.
std::string embedded_database_url(const Program& program);

// The pid of the embedded server of a program's data folder (the first line of its lock file), or 0.
pid_t server_pid(const std::filesystem::path& app_data);

// The text of /proc/PID/stat, or empty for a process that is gone or ends while it is read.
std::string process_stat(pid_t pid);

// The state letter of /proc/PID/stat ('S', 'T' once stopped, 'Z' a zombie), or 0 for a process
// that is gone.
char process_state(pid_t pid);

// The parent of a process (the field after the state in /proc/PID/stat), or 0 for one that is gone.
pid_t parent_of(pid_t pid);

// Waits (up to two minutes) until the server of a program's data folder has removed its lock
// file; whether it did.
bool server_stopped(const std::filesystem::path& app_data);

// The home of a program that made its database cluster and stopped once. A new cluster's first
// stop syncs every file its set-up and migrations wrote (some 650), which on a disk shared by
// many tests may outlast the exit's 10 s, so a test that checks a clean stop starts from here.
std::filesystem::path home_with_cluster();

}  // namespace pelko::test
