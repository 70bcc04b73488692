#pragma once

#include <sys/types.h>

#include <vector>

// A PostgreSQL server stopped as SIGSTOP stops a process, every process of it: it neither answers
// nor refuses, and the sessions it holds stay open.
namespace pelko::test {

class StoppedServer {
public:
    // Stops the postmaster `postmaster` and every process it forked (backends, the checkpointer and
    // the other workers), and waits until each is stopped.
    explicit StoppedServer(pid_t postmaster);
    // Continues whatever is still stopped.
    ~StoppedServer();
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

    void resume();
    // The processes stopped, the postmaster first; empty once resumed.
    const std::vector<pid_t>& processes() const { return processes_; }

private:
    std::vector<pid_t> processes_;
};

}  // namespace pelko::test
