/*
 * Runs git as a child process with its standard output on a pipe, reads that pipe to its end and
 * only then collects the exit status. commit_subjects builds on this and splits the output of git
 * log into lines.
 */
#include "support/git_cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace pelko::test {

std::pair<int, std::string> run_git(const std::vector<std::string>& args) {
    std::vector<std::string> argv_storage = {"git"};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    // These pointers refer into argv_storage, which must not change after this. The array is built
    // before the fork, so the child needs no allocation, and execvp needs the null at its end.
    std::vector<char*> argv;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec: a child another thread starts meanwhile must not hold the write end open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, ""};
    pid_t pid = ::fork();
    // dup2 makes copies without the close-on-exec flag, so git keeps its output while the pipe's
    // own descriptors close. A git that cannot be started shows up as status 127.
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execvp("git", argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    // Zero is the end of the output, which can only come because the parent has closed its own
    // write end. Reading goes before waiting: git would block on a full pipe while the parent
    // waited for it to exit.
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (got > 0) {
            output.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            // A read that fails is not git's end: the output so far would pass for all of it.
            ADD_FAILURE() << "reading the output of git " << (args.empty() ? "" : args.front())
                          << " failed: " << std::strerror(errno);
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A git ended by a signal has no exit status and is reported as -1, as is a pipe that could
    // not be made.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::vector<std::string> commit_subjects(const std::filesystem::path& root) {
    auto [status, out] = run_git({"-C", root.string(), "log", "--format=%s"});
    if (status != 0) {
        ADD_FAILURE() << "git log in " << root << " exited with " << status;
        return {};
    }
    // Each commit gives one line, so one with an empty subject still has its entry, and the final
    // newline adds none.
    std::vector<std::string> subjects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) subjects.push_back(line);
    return subjects;
}

}  // namespace pelko::test
