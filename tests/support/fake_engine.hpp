#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"

// The fake engine program (tests/fake_engine) set up for one test: its script, the folder it
// records into, and a wrapper that hands it both, so a driver starts it as it would start the
// engine and the test's own environment stays as it is.
namespace pelko::test {

class FakeEngine {
public:
    // Writes the script (a JSON array of steps, or the object form with "by_args") and the
    // wrapper named `program` into `dir`.
    FakeEngine(const std::filesystem::path& dir, const json::Json& script,
               const std::string& program = "engine");

    // The wrapper to start in the engine's place.
    const std::filesystem::path& binary() const { return binary_; }

    // Runs started so far.
    int runs() const;
    // The start record of run `run` (1 first): "argv", "cwd", "env", "pid".
    json::Json start(int run = 1) const;
    // Every line run `run` read from its standard input, in order.
    std::vector<std::string> lines(int run = 1) const;

private:
    std::vector<json::Json> records(int run) const;
    std::filesystem::path dir_;
    std::filesystem::path binary_;
};

// Steps of a script, for the common ones; the others are written as their JSON.
namespace engine_step {
// Reads lines until one holds `match` (any line when it is empty).
inline json::Json read(const std::string& match) { return {{"read", true}, {"match", match}}; }
// Writes a JSON value as one line ("$ID" inside it is the id of the last line read), or a text as it is.
inline json::Json write(json::Json message) { return {{"write", std::move(message)}}; }
// Answers the last line read with this result.
inline json::Json respond(json::Json result) { return {{"respond", std::move(result)}}; }
}  // namespace engine_step

}  // namespace pelko::test
