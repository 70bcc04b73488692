// Start-up time of the program: from spawning `tavlin --headless` to the first IPC call
// it answers, on a new cluster (cold) and on the cluster of an earlier run (warm), beside
// a bare initdb + pg_ctl start of the same PostgreSQL with the same settings. The last
// line is the warm ratio ("ratio=..."), the line above it the cold one.
//
//   bench_startup [TAVLIN_BINARY] [--runs N]
//
// Each measurement runs once by default, so CI can run it cheaply; PostgreSQL refuses
// root, so as root it only says so.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bare_server.hpp"

namespace {

using namespace pelko::bench;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// The program

class Tavlin {
public:
    Tavlin(std::string binary, const fs::path& home) : binary_(std::move(binary)), home_(home) {
        env_ = {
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

    // Starts the program and calls it until it answers; gives the time that took.
    double start_until_answered() {
        auto log = home_ / "tavlin.log";
        auto begin = Clock::now();
        pid_ = spawn({binary_, "--headless"}, env_, log);
        auto deadline = begin + 120s;
        while (Clock::now() < deadline) {
            if (wait_for(*pid_, 0s)) {
                pid_.reset();
                throw Failure{"tavlin --headless ended before it answered: " + tail(log)};
            }
            if (answers_greet()) return milliseconds(Clock::now() - begin);
            std::this_thread::sleep_for(2ms);
        }
        throw Failure{"tavlin --headless did not answer within 120 s: " + tail(log)};
    }

    // One request over the instance socket, as `tavlin ipc` sends it. The probe speaks the
    // socket itself: starting a client process for every attempt would add that client's own
    // start-up (and its CPU, taken from the program being measured) to the figure.
    bool answers_greet() const {
        const fs::path socket_path = home_ / "d" / "ai.pelko.desktop" / "tavlin.sock";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        bool ok = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = R"({"id":1,"cmd":"greet","args":{"name":"x"}})"
                                        "\n";
            if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                std::string answer;
                char buffer[512];
                ssize_t got = 0;
                while (answer.find('\n') == std::string::npos &&
                       (got = ::read(fd, buffer, sizeof buffer)) > 0)
                    answer.append(buffer, static_cast<std::size_t>(got));
                ok = answer.find(R"("ok":true)") != std::string::npos;
            }
        }
        ::close(fd);
        return ok;
    }

    void stop() {
        if (!pid_) return;
        ::kill(*pid_, SIGTERM);
        if (!wait_for(*pid_, 60s)) {
            ::kill(*pid_, SIGKILL);
            wait_for(*pid_);
        }
        pid_.reset();
    }

    ~Tavlin() { stop(); }

private:
    std::string binary_;
    fs::path home_;
    Environment env_;
    std::optional<pid_t> pid_;
};

// ---------------------------------------------------------------------------------------

struct Row {
    std::string name;
    std::vector<double> samples;
    std::string failure;
};

void print_table(const std::vector<Row>& rows) {
    std::printf("%-34s %5s %10s %10s %10s\n", "measurement", "runs", "min ms", "median ms", "max ms");
    for (const auto& row : rows) {
        if (!row.failure.empty()) {
            std::printf("%-34s failed: %s\n", row.name.c_str(), row.failure.c_str());
            continue;
        }
        if (row.samples.empty()) {
            std::printf("%-34s not run\n", row.name.c_str());
            continue;
        }
        auto sorted = row.samples;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-34s %5zu %10.1f %10.1f %10.1f\n", row.name.c_str(), sorted.size(), sorted.front(),
                    sorted[sorted.size() / 2], sorted.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary;
#ifdef PELKO_TAVLIN_BINARY
    binary = PELKO_TAVLIN_BINARY;
#endif
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg.starts_with("--runs=")) {
            runs = std::max(1, std::atoi(arg.c_str() + 7));
        } else {
            binary = arg;
        }
    }
    if (binary.empty()) {
        std::fprintf(stderr, "usage: %s TAVLIN_BINARY [--runs N]\n", argv[0]);
        return 2;
    }
    if (::geteuid() == 0) {
        std::puts("bench_startup: skipped, PostgreSQL does not run as root (run it as an unprivileged user)");
        return 0;
    }

    std::vector<Row> rows = {{"bare initdb + pg_ctl start", {}, {}},
                             {"bare pg_ctl start (existing)", {}, {}},
                             {"tavlin cold: first answered IPC", {}, {}},
                             {"tavlin warm: first answered IPC", {}, {}}};
    auto record = [&](Row& row, auto&& measure) {
        if (!row.failure.empty()) return;
        try {
            row.samples.push_back(measure());
        } catch (const Failure& failure) {
            row.failure = failure.message;
        } catch (const std::exception& e) {
            row.failure = e.what();
        }
    };
    for (int run_index = 0; run_index < runs; ++run_index) {
        {
            TempDir dir;
            BareServer server(dir.path());
            record(rows[0], [&] { return server.initdb_and_start(); });
            if (rows[0].failure.empty()) record(rows[1], [&] { return server.restart(); });
        }
        {
            TempDir home;
            {
                Tavlin program(binary, home.path());
                record(rows[2], [&] { return program.start_until_answered(); });
            }
            if (rows[2].failure.empty()) {
                Tavlin program(binary, home.path());
                record(rows[3], [&] { return program.start_until_answered(); });
            }
        }
    }
    print_table(rows);
    // The warm start is the figure a user meets every day, so it takes the last line; the
    // cold one, against initdb and the first start, goes just above it.
    auto median = [](const Row& row) {
        auto sorted = row.samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() || !row.failure.empty() ? 0.0 : sorted[sorted.size() / 2];
    };
    if (median(rows[0]) > 0 && median(rows[2]) > 0)
        std::printf("cold_ratio=%.2f (tavlin cold / bare initdb + pg_ctl start)\n",
                    median(rows[2]) / median(rows[0]));
    if (median(rows[1]) > 0 && median(rows[3]) > 0)
        std::printf("ratio=%.2f (tavlin warm / bare pg_ctl start)\n", median(rows[3]) / median(rows[1]));
    bool failed = std::any_of(rows.begin(), rows.end(), [](const Row& row) { return !row.failure.empty(); });
    return failed ? 1 : 0;
}
