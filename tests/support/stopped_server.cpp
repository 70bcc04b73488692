#include "support/stopped_server.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/program.hpp"

namespace pelko::test {

namespace {}  // namespace

StoppedServer::StoppedServer(pid_t postmaster) {
    // The postmaster first, so that it forks nothing more while its children are found.
    ::kill(postmaster, SIGSTOP);
    processes_.push_back(postmaster);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (parent_of(pid) != postmaster) continue;
        ::kill(pid, SIGSTOP);
        processes_.push_back(pid);
    }
    for (pid_t pid : processes_) {
        eventually(
            [&] {
                // A backend that ended meanwhile stays a zombie: its stopped postmaster reaps nothing.
                const char state = process_state(pid);
                return state == 'T' || state == 'Z' || state == 0;
            },
            std::chrono::seconds(20));
    }
}

StoppedServer::~StoppedServer() { resume(); }

void StoppedServer::resume() {
    for (pid_t pid : processes_) ::kill(pid, SIGCONT);
    processes_.clear();
}

}  // namespace pelko::test
