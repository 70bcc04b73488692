// Time to bring a new, empty database to the program's schema: the whole embedded migration set,
// applied by the real runner against a private PostgreSQL cluster started for this run; and the
// whole cold bootstrap (a new cluster, its start, the database, both pools and every migration)
// beside a bare initdb + pg_ctl start of the same PostgreSQL, whose ratio is the last line; the
// ratio of their processor time (every process of each side: this one, initdb, pg_ctl and the
// server up to the end of the start) is the line before it.
//
// The two sides of the cold comparison take turns, five runs each (one with PELKO_BENCH_TINY, so
// CI can run it quickly), and the figures are the medians of each side's runs. Run it as an
// unprivileged user (PostgreSQL refuses root).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "../common/cpu.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "../startup/bare_server.hpp"
#include "build_config.hpp"
#include "core/db.hpp"
#include "core/embedded_db.hpp"
#include "core/migrations.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// A cluster in a private temporary folder, stopped and removed when the run ends.
class BenchCluster {
public:
    BenchCluster() {
        std::string pattern = "/tmp/pelko-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw Error("could not create a temporary folder");
        ::chmod(pattern.c_str(), 0700);
        dir_ = pattern;
        embedded_db::EmbeddedDb::Settings settings;
        settings.bin_dir = build::PG_BINDIR;
        settings.data_dir = dir_ / "pgdata";
        settings.password_file = dir_ / "pg-password";
        settings.configuration = embedded_db::server_configuration();
        server_ = std::make_unique<embedded_db::EmbeddedDb>(std::move(settings));
        try {
            server_->setup();
            server_->start();
        } catch (...) {
            server_.reset();
            remove_dir();
            throw;
        }
    }
    ~BenchCluster() {
        try {
            server_->stop();
        } catch (...) {
            // The folder goes anyway; a server that did not stop exits when its data is gone.
        }
        server_.reset();
        remove_dir();
    }
    BenchCluster(const BenchCluster&) = delete;
    BenchCluster& operator=(const BenchCluster&) = delete;

    embedded_db::EmbeddedDb& server() { return *server_; }

private:
    void remove_dir() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::unique_ptr<embedded_db::EmbeddedDb> server_;
};

void BM_MigrateEmptyDatabaseToLatest(benchmark::State& state) {
    std::unique_ptr<BenchCluster> cluster;
    try {
        cluster = std::make_unique<BenchCluster>();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    const auto& set = migrations::embedded();
    int database = 0;
    for (auto _ : state) {
        // Only the run is timed: creating the database and opening the pool are set-up.
        auto name = fmt::format("bench_migrate_{}", ++database);
        try {
            cluster->server().create_database(name);
            auto pool = db::connect(cluster->server().url(name));
            auto start = std::chrono::steady_clock::now();
            migrations::run(pool, set);
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime(elapsed.count());
            pool.close();
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["migrations"] = static_cast<double>(migrations::highest(set));
}

BENCHMARK(BM_MigrateEmptyDatabaseToLatest)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Each side's runs of the cold comparison (bench::keep_fastest), in seconds.
bench::Cost cold_bootstrap_runs;
bench::Cost bare_start_runs;

void BM_ColdBootstrapOfANewCluster(benchmark::State& state) {
    for (auto _ : state) {
        try {
            bench::TempDir home;
            std::optional<embedded_db::Bootstrap> boot;
            bench::Cost cost =
                bench::cost_of([&] { boot.emplace(embedded_db::connect(home.path() / "app")); });
            // The server is new: all of its tree's time is the start's, whichever process started it.
            cost.cpu += bench::tree_cpu_seconds(bench::postmaster_pid(boot->server->settings().data_dir));
            state.SetIterationTime(cost.wall);
            bench::keep_fastest(cold_bootstrap_runs, cost);
            boot->main.close();
            boot->background.close();
            boot->server->stop();
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
}

void BM_BareInitdbAndPgCtlStart(benchmark::State& state) {
    for (auto _ : state) {
        try {
            bench::TempDir dir;
            bench::BareServer server(dir.path());
            const bench::StartCost cost = server.initdb_and_start_cost();
            state.SetIterationTime(cost.wall_ms / 1000);
            bench::keep_fastest(bare_start_runs, {cost.wall_ms / 1000, cost.cpu_ms / 1000});
        } catch (const bench::Failure& failure) {
            state.SkipWithError(failure.message.c_str());
            break;
        }
    }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_ColdBootstrapOfANewCluster", pelko::BM_ColdBootstrapOfANewCluster,
                                 "BM_BareInitdbAndPgCtlStart", pelko::BM_BareInitdbAndPgCtlStart,
                                 std::getenv("PELKO_BENCH_TINY") != nullptr ? 1 : 5, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::cold_bootstrap_runs),
                                      pelko::bench::medians(pelko::bare_start_runs), 0,
                                      " (cold bootstrap with every migration / bare initdb + pg_ctl start)");
}
