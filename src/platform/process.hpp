#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

// Child processes, started from an argument vector and never through a shell: what a program
// receives as its arguments is exactly what the caller wrote, spaces and quotes included. A
// child starts with default signal handlers and an empty signal mask, whatever this process
// ignores or blocks in its threads. It gets its three standard streams, the descriptors its Spec
// hands it, and no other descriptor of this process, whoever opened it and with whatever flags,
// and it is sent a signal when this process dies, however it dies.
namespace pelko::process {

// Where one of the child's standard streams goes.
enum class Stream {
    // /dev/null.
    Null,
    // A pipe whose other end the Child holds.
    Pipe,
    // This process's own stream.
    Inherit,
};

enum class Session {
    // The child stays in this process's session and process group.
    Shared,
    // A session of its own: a Ctrl-C or a signal to this program's process group never reaches it.
    Own,
    // A session of its own whose process group goes with the child: kill() signals the whole
    // group, and a release, like the child's own end once it has been waited for, kills what is
    // left in it and every process the child's work started wherever it went (a tool that took a
    // session of its own included: each one carries the child's marker in its environment), so
    // helpers the child started (tool servers, shells) never outlive it; with the group guardian
    // started, nor this process.
    OwnGroup,
};

struct Spec {
    // The program's path first (no search along PATH), then its arguments.
    std::vector<std::string> argv{};
    // Variables set for the child, replacing inherited ones of the same name.
    std::vector<std::pair<std::string, std::string>> set_env{};
    // Inherited variables the child does not get.
    std::vector<std::string> unset_env{};
    // When false the child inherits nothing of this process's environment: it gets set_env
    // alone, and the work marker (its own, or the one this process carries).
    bool inherit_env = true;
    std::optional<std::filesystem::path> cwd{};
    Stream stdin_stream = Stream::Null;
    Stream stdout_stream = Stream::Pipe;
    Stream stderr_stream = Stream::Pipe;
    // Descriptors of this process the child gets as 3, 4, … in this order, open across its exec
    // whatever their own close-on-exec flag: the file a child is to read, opened and checked here,
    // so that a file renamed over the path afterwards is never what it reads. They stay this
    // process's own; the caller keeps them open until spawn returns.
    std::vector<int> descriptors{};
    // When set, standard output and standard error both go to this file instead, opened for
    // appending and created 0600.
    std::optional<std::filesystem::path> output_file{};
    Session session = Session::Shared;
    // What the child receives when this process dies; a server that must shut down cleanly asks
    // for its own shutdown signal.
    int death_signal = SIGKILL;
};

// A child that could not be started; code() is the system's error code.
class SpawnError : public Error {
public:
    explicit SpawnError(int code);
    int code() const { return code_; }

private:
    int code_;
};

// How a child ended.
struct Exit {
    // The exit status, or -1 when a signal ended it.
    int code = -1;
    // The signal that ended it, or 0.
    int signal = 0;

    bool succeeded() const { return code == 0; }
};

// A running child and the ends of its pipes. Releasing a child that is still running kills it
// and reaps it, so none outlives its owner by accident or lingers as a zombie.
class Child {
public:
    // Throws SpawnError when the program cannot be started.
    static Child spawn(const Spec& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The pipe ends of the streams spawned as Stream::Pipe; empty for the others. A caller may
    // reset one to close it (an empty stdin tells the child its input has ended).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // How it ended, once it has; nothing while it runs. Never blocks.
    std::optional<Exit> try_wait();
    // Blocks until it ends.
    Exit wait();
    // Blocks until it ends or `timeout` has passed; nothing when it still runs.
    std::optional<Exit> wait_for(std::chrono::milliseconds timeout);
    // Sends the signal (SIGKILL unless told otherwise), to the whole group for Session::OwnGroup;
    // nothing once the child has been reaped.
    void kill(int signal_number = SIGKILL);

private:
    Child() = default;
    void release();
    // Reaps the child once it has ended (waiting for that unless `wait_flags` holds WNOHANG); a
    // group is killed first, while the unreaped child still holds the group's id.
    std::optional<Exit> reap(int wait_flags);

    pid_t pid_ = -1;
    bool group_ = false;
    // The marker of a Session::OwnGroup child's work; empty for the others.
    std::string work_;
    std::optional<Exit> exit_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// What a child run to completion did.
struct Result {
    // The system's error code when it could not be started; 0 when it ran.
    int spawn_error = 0;
    // Whether it was killed at the time-out.
    bool timed_out = false;
    // The exit status, or -1 when it ended by a signal (or was killed at the time-out).
    int exit_code = -1;
    std::string out;
    std::string err;

    bool succeeded() const { return spawn_error == 0 && !timed_out && exit_code == 0; }
};

// The first executable regular file named `program` in the folders of `path` (a PATH value,
// folders separated by ":"; empty folders are passed over).
std::optional<std::filesystem::path> find_on_path(std::string_view program, std::string_view path);
// The same in the folders of this process's PATH; none without a PATH.
std::optional<std::filesystem::path> on_process_path(std::string_view program);

// Starts the guardian of this process's child groups: a small process of its own that ends every
// Session::OwnGroup group still running, and everything their work started that left the group,
// once this process is gone, however it ends (a kill -9 included), where the death signal reaches
// only the group's leader and the helpers the leader started would be left to init. It first ends
// what earlier runs for `app_data` left behind, should their own guardian have died with them:
// call it once this run holds that folder's instance lock. Call once, early, while the process is
// small: the guardian is a copy of it. Without it the leaders still die with this process.
void start_group_guardian(const std::filesystem::path& app_data);
// Stops the guardian, which ends whatever of this run's child groups and their work is left, and
// reaps it. The exit path calls it last: a restart in place would otherwise leave the guardian,
// a child of the old image, a zombie of the new one.
void stop_group_guardian();

// Runs a child to its end, collecting what it writes to piped standard output and error; a
// piped standard input is closed at once. At the time-out the child is killed. Never throws for
// the child's sake: a start that fails is the result's spawn_error.
Result run(const Spec& spec, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

}  // namespace pelko::process
