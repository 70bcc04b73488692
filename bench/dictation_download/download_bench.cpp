// A model download against the command-line pair that does the same work: download_model of a
// 200 MB model file from a fake model host on 127.0.0.1 (streamed to the partial file, hashed on the
// way, verified and moved into place), and `curl -o` of the same address followed by `sha256sum`
// of the file (the anchor). The last line prints ratio=<download_model time>/<curl + sha256sum
// time>, which should stay at or below 1.5.
//
// With PELKO_BENCH_TINY set the file is 8 MB. The two take turns in each of five rounds, and
// each side's figures are the medians of its runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "core/app.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model.hpp"
#include "support/fake_http.hpp"
#include "support/tiny_whisper.hpp"
#include "util/sha256.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

std::size_t file_bytes() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 8u << 20 : 200u << 20; }

fs::path work() { return fs::temp_directory_path() / ("bench-download-" + std::to_string(::getpid())); }

// A model the file check passes, as a download's file must be: the tiny test model grown to the
// benchmark's size.
const std::string& content() {
    static const std::string bytes = [] {
        fs::create_directories(work());
        return test::tiny_whisper_of_size(file_bytes(), work());
    }();
    return bytes;
}

// The host streams the file in 1 MiB pieces from memory.
test::FakeHttp& host() {
    static test::FakeHttp* http = [] {
        auto* server = new test::FakeHttp();
        server->on("GET", "/model.bin", [](const test::RecordedRequest&) {
            test::FakeResponse response;
            response.content_type = "application/octet-stream";
            auto at = std::make_shared<std::size_t>(0);
            response.stream = [at]() -> std::optional<std::string> {
                if (*at >= content().size()) return std::nullopt;
                std::string piece = content().substr(*at, 1u << 20);
                *at += piece.size();
                return piece;
            };
            return response;
        });
        return server;
    }();
    return *http;
}

bench::Cost ours_runs;
bench::Cost curl_runs;

void bm_download_model(benchmark::State& state) {
    static App app;
    static dictation::model::DownloadRegistry registry;
    dictation::model::CatalogEntry entry = *dictation::model::find_entry("whisper-tiny");
    entry.url = host().base_url() + "/model.bin";
    entry.size_bytes = content().size();
    static const std::string digest = sha256::hex_digest(content());
    entry.sha256 = digest;
    for (auto _ : state) {
        fs::remove(dictation::models_dir() / entry.filename);
        const bench::Cost run =
            bench::cost_of([&] { dictation::model::download_model(app, registry, entry); });
        state.SetIterationTime(run.wall);
        bench::keep_fastest(ours_runs, run);
    }
}

void bm_curl_sha256sum(benchmark::State& state) {
    const fs::path file = work() / "curl.bin";
    const std::string command = "curl -s -o '" + file.string() + "' '" + host().base_url() +
                                "/model.bin' && sha256sum '" + file.string() + "' > /dev/null";
    bench::time_each_run(state, curl_runs, [&] {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("curl or sha256sum failed");
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::create_directories(pelko::work());
    ::setenv("XDG_DATA_HOME", (pelko::work() / "data").c_str(), 1);
    pelko::content();
    pelko::bench::register_turns("download_model", pelko::bm_download_model, "curl+sha256sum",
                                 pelko::bm_curl_sha256sum, 5, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(pelko::work());
    std::printf("%zu MB file: download_model %.1f ms, curl -o + sha256sum %.1f ms\n",
                pelko::file_bytes() >> 20, pelko::bench::medians(pelko::ours_runs).wall * 1e3,
                pelko::bench::medians(pelko::curl_runs).wall * 1e3);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::ours_runs),
                                      pelko::bench::medians(pelko::curl_runs));
}
