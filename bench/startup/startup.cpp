// Start-up time of the program: from spawning `tavlin --headless` to the first IPC call it
// answers, on a new cluster (cold) and on the cluster of an earlier run (warm). The cold start is
// set beside a bare initdb + pg_ctl start of the same PostgreSQL with the same settings; the warm
// one beside bare `postgres` started on a copy of the program's own data directory with the
// program's settings, to the first `select 1` answered on a connection authenticated with the
// program's password, which is all the program's start has to do before it can answer. A copy,
// made once the program last stopped: a server the program did not start on its own cluster is a
// run it must assume changed its database, and the start after it looks again at everything a run
// can leave behind, as a user's start after such a run does. The warm starts and
// their anchor alternate, several of each per run. The last line is the warm ratio ("ratio=..."),
// of the medians, with the warm ratio of processor time ("cpu_ratio=...") above it: the processor
// time of every process of the side (the program, or the bare server, and all they started) up to
// its first answer, the probe's own work left out; above those the cold ones ("cold_cpu_ratio=",
// "cold_ratio="). A failed measurement prints no ratio and exits non-zero, and so does a full-size
// run whose warm ratios are above WARM_AIM or whose cold processor ratio is above COLD_AIM.
//
//   bench_startup [TAVLIN_BINARY] [--runs N]
//
// One run by default, of COLD_STARTS cold starts beside as many initdb anchors, then WARM_STARTS
// warm starts and as many anchors (one of each with PELKO_BENCH_TINY set), so CI can run it
// cheaply; PostgreSQL refuses root, so as root it only says so.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/ratio.hpp"
#include "bare_server.hpp"
#include "core/embedded_db.hpp"

namespace {

using namespace pelko::bench;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// The program

class Tavlin {
public:
    Tavlin(std::string binary, const fs::path& home) : binary_(std::move(binary)), home_(home) {
        env_ = pelko::test::home_environment(home);
    }

    // Starts the program and calls it until it answers; gives the time that took and the
    // processor time of the program's processes up to then: its own tree and its database
    // server's, which may have left the tree (each process counted once).
    StartCost start_until_answered() {
        auto log = home_ / "tavlin.log";
        auto begin = Clock::now();
        pid_ = spawn({binary_, "--headless"}, env_, log);
        auto deadline = begin + 120s;
        while (Clock::now() < deadline) {
            if (wait_for(*pid_, 0s)) {
                pid_.reset();
                throw Failure{"tavlin --headless ended before it answered: " + tail(log)};
            }
            if (answers_greet()) {
                StartCost cost;
                cost.wall_ms = milliseconds(Clock::now() - begin);
                cost.cpu_ms = answered_tree_cpu_seconds(
                                  {*pid_, postmaster_pid(home_ / "d" / "ai.pelko.desktop" / "pgdata")}) *
                              1000;
                return cost;
            }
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
// The anchor of the warm start

fs::path app_data_of(const fs::path& home) { return home / "d" / "ai.pelko.desktop"; }

// The anchor's copy of the program's cluster, as the program's last stop left it.
fs::path copy_cluster(const fs::path& home) {
    const fs::path copy = home / "anchor-pgdata";
    fs::remove_all(copy);
    fs::copy(app_data_of(home) / "pgdata", copy, fs::copy_options::recursive);
    fs::permissions(copy, fs::perms::owner_all, fs::perm_options::replace);
    return copy;
}

// Bare `postgres` on `data_dir`, a copy of the cluster the program made, with the program's
// settings: from its spawn to the first `select 1` answered on a connection authenticated with the
// program's password, and the processor time of the server's processes up to then. The server is
// stopped again (fast shutdown) before the next start.
StartCost bare_postgres_until_select_1(const fs::path& home, const fs::path& data_dir) {
    const fs::path app_data = app_data_of(home);
    std::ifstream password_file(app_data / "pg-password");
    std::string password;
    std::getline(password_file, password);
    if (password.empty()) throw Failure{"the program left no database password"};
    const std::string port = std::to_string(free_port());
    std::vector<std::string> args = {(fs::path(pelko::build::PG_BINDIR) / "postgres").string(), "-D",
                                     data_dir.string(), "-p", port};
    for (const auto& [key, value] : pelko::embedded_db::server_configuration()) {
        args.push_back("-c");
        args.push_back(key + "=" + value);
    }
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {pelko::embedded_db::HOST,          port.c_str(),
                            pelko::embedded_db::SUPERUSER,     password.c_str(),
                            pelko::embedded_db::DATABASE_NAME, nullptr};
    const fs::path log = home / "bare-postgres.log";

    const auto begin = Clock::now();
    const pid_t pid = spawn(args, {}, log);
    std::optional<StartCost> answered;
    std::string last_error;
    while (!answered && Clock::now() < begin + 120s) {
        if (wait_for(pid, 0s)) throw Failure{"bare postgres ended before it answered: " + tail(log)};
        PGconn* connection = PQconnectdbParams(keys, values, 0);
        if (PQstatus(connection) == CONNECTION_OK) {
            PGresult* result = PQexec(connection, "select 1");
            if (PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) == "1") {
                answered = StartCost{milliseconds(Clock::now() - begin), 0};
                answered->cpu_ms = answered_tree_cpu_seconds({pid}) * 1000;
            }
            PQclear(result);
        }
        last_error = PQerrorMessage(connection);
        PQfinish(connection);
        if (!answered) std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGINT);
    if (!wait_for(pid, 60s)) {
        ::kill(pid, SIGKILL);
        wait_for(pid);
    }
    if (!answered) throw Failure{"bare postgres did not answer select 1 within 120 s: " + last_error};
    return *answered;
}

// ---------------------------------------------------------------------------------------

// Starts of the program, and as many of their anchor, in one run. A single cold sample swung with
// whatever else the disk was doing at that moment, and ten warm ones left the median a sample's
// width from the next; more of each make the medians the run's, not a moment's. On a machine
// whose warm starts spread over half their median within one run (45 to 72 ms), twenty a side
// still left the ratio of the medians a few hundredths from one run to the next on the same
// tree, and three cold starts a side let one slow moment of the disk decide the cold median.
constexpr int COLD_STARTS = 5;
constexpr int WARM_STARTS = 40;
// The most the warm start may cost, in wall and in processor time, over its anchor's.
constexpr double WARM_AIM = 1.5;
// The most processor time a cold start may take over initdb and the first start of a bare server.
constexpr double COLD_AIM = 1.3;

struct Row {
    std::string name;
    std::vector<double> samples;
    std::string failure;
    std::vector<double> cpu_samples;
};

double median_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void print_table(const std::vector<Row>& rows) {
    std::printf("%-34s %5s %10s %10s %10s %14s\n", "measurement", "runs", "min ms", "median ms", "max ms",
                "median cpu ms");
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
        std::printf("%-34s %5zu %10.1f %10.1f %10.1f %14.1f\n", row.name.c_str(), sorted.size(),
                    sorted.front(), sorted[sorted.size() / 2], sorted.back(), median_of(row.cpu_samples));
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
    const bool tiny = std::getenv("PELKO_BENCH_TINY") != nullptr;
    const int cold_starts = tiny ? 1 : COLD_STARTS;
    const int warm_starts = tiny ? 1 : WARM_STARTS;

    std::vector<Row> rows = {{"bare initdb + pg_ctl start", {}, {}},
                             {"tavlin cold: first answered IPC", {}, {}},
                             {"bare postgres warm: select 1", {}, {}},
                             {"tavlin warm: first answered IPC", {}, {}}};
    auto record = [&](Row& row, auto&& measure) {
        if (!row.failure.empty()) return;
        try {
            const StartCost cost = measure();
            row.samples.push_back(cost.wall_ms);
            row.cpu_samples.push_back(cost.cpu_ms);
        } catch (const Failure& failure) {
            row.failure = failure.message;
        } catch (const std::exception& e) {
            row.failure = e.what();
        }
    };
    for (int run_index = 0; run_index < runs; ++run_index) {
        // The cold starts take turns with their anchor too; the last one's home serves the warm
        // starts. Every cold sample's folder stays until the run ends: removing a cluster of tens
        // of megabytes (its discards included) just before the next sample put that work into the
        // sample, and more often into the program's, whose previous home went as its next began.
        std::list<TempDir> folders;
        TempDir* home = nullptr;
        for (int start = 0; start < cold_starts; ++start) {
            for (int side = 0; side < 2; ++side) {
                if ((start + side) % 2 == 0) {
                    BareServer server(folders.emplace_back().path());
                    record(rows[0], [&] { return server.initdb_and_start_cost(); });
                } else {
                    home = &folders.emplace_back();
                    Tavlin program(binary, home->path());
                    record(rows[1], [&] { return program.start_until_answered(); });
                }
            }
        }
        if (!rows[1].failure.empty() || !home) continue;
        const fs::path anchor_cluster = copy_cluster(home->path());
        // The two take turns, so neither always runs on a machine the other just warmed.
        for (int start = 0; start < warm_starts; ++start) {
            for (int side = 0; side < 2; ++side) {
                if ((start + side) % 2 == 0) {
                    Tavlin program(binary, home->path());
                    record(rows[3], [&] { return program.start_until_answered(); });
                } else {
                    record(rows[2],
                           [&] { return bare_postgres_until_select_1(home->path(), anchor_cluster); });
                }
            }
        }
    }
    print_table(rows);
    bool failed = std::any_of(rows.begin(), rows.end(), [](const Row& row) { return !row.failure.empty(); });
    if (failed) return 1;
    // The warm start is the figure a user meets every day, so it takes the last line; the
    // cold one, against initdb and the first start, goes just above it.
    const auto cost = [](const Row& row) {
        return Cost{median_of(row.samples) / 1000, median_of(row.cpu_samples) / 1000};
    };
    const double cold_cpu_ratio = cost(rows[1]).cpu / cost(rows[0]).cpu;
    std::printf("cold_cpu_ratio=%.2f\ncold_ratio=%.2f (tavlin cold / bare initdb + pg_ctl start)\n",
                cold_cpu_ratio, median_of(rows[1].samples) / median_of(rows[0].samples));
    // The warm start is held to its aim on both figures at full size, the cold one on its processor
    // time; the few single starts of the smallest size show only that the benchmark works.
    const double cold_aim = aim_above_tiny(COLD_AIM);
    const bool cold_over = cold_aim > 0 && !(cold_cpu_ratio <= cold_aim);
    if (cold_over)
        std::fprintf(stderr, "the cold start's processor time is over %.2f times its anchor's\n", cold_aim);
    const int warm_status =
        print_ratios(cost(rows[3]), cost(rows[2]), aim_above_tiny(WARM_AIM),
                     " (tavlin warm / bare postgres on a copy of its cluster to an authenticated select 1)");
    return warm_status != 0 ? warm_status : cold_over ? 1 : 0;
}
