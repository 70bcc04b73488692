/*
 * Lays out a script, a record folder and a shell wrapper in a test's folder, then reads back what
 * the runs of the fake engine recorded there. The constructor writes all that a start needs; the
 * reading methods look at the record files anew on each call, so they also see runs made since.
 * Records sit in run-1.jsonl, run-2.jsonl and so on, one JSON value a line.
 */
#include "support/fake_engine.hpp"

#include <sys/stat.h>

#include <fstream>

#include "support/files.hpp"

namespace pelko::test {
namespace {

// The text in single quotes for sh: each ' becomes '\''.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

FakeEngine::FakeEngine(const std::filesystem::path& dir, const json::Json& script, const std::string& program)
    : dir_(dir), binary_(dir / program) {
    write_file(dir / "script.json", script.dump());
    std::filesystem::create_directories(dir / "record");
    write_file(binary_, "#!/bin/sh\nFAKE_ENGINE_SCRIPT=" + shell_quoted((dir / "script.json").string()) +
                            " FAKE_ENGINE_RECORD=" + shell_quoted((dir / "record").string()) + " exec " +
                            shell_quoted(PELKO_FAKE_ENGINE_BINARY) + " \"$@\"\n");
    ::chmod(binary_.c_str(), 0755);
}

int FakeEngine::runs() const {
    // Counts up to the first missing number: with run-1 and run-3 present the result is 1.
    int runs = 0;
    while (std::filesystem::exists(dir_ / "record" / ("run-" + std::to_string(runs + 1) + ".jsonl"))) ++runs;
    return runs;
}

std::vector<json::Json> FakeEngine::records(int run) const {
    std::vector<json::Json> records;
    // A run without a file gives an empty list, while a line that is not JSON throws.
    std::ifstream file(dir_ / "record" / ("run-" + std::to_string(run) + ".jsonl"));
    std::string line;
    while (std::getline(file, line)) records.push_back(json::Json::parse(line));
    return records;
}

json::Json FakeEngine::start(int run) const {
    std::vector<json::Json> all = records(run);
    return all.empty() ? json::Json() : all.front();
}

std::vector<std::string> FakeEngine::lines(int run) const {
    std::vector<std::string> lines;
    for (const json::Json& record : records(run)) {
        if (record.contains("in")) lines.push_back(record["in"].get<std::string>());
    }
    return lines;
}

}  // namespace pelko::test
