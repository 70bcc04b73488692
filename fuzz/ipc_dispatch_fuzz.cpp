#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_program.hpp"
#include "util/unicode.hpp"

// The IPC dispatcher end to end: each input goes to the real program's instance socket as it
// stands (a line, or several), on a connection of its own, followed by a good request. Every line
// that comes back must be JSON in valid UTF-8, the good request must be answered, and the program
// must still run.

namespace {

constexpr const char* PROBE = R"({"id":"fuzz-probe","cmd":"mica_applied"})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pelko::fuzz::Program::start("ipc_dispatch_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pelko::fuzz::Program& program = pelko::fuzz::Program::start("ipc_dispatch_fuzz");
    pelko::fuzz::Line line(program.socket());
    if (!line.connected()) program.fail("the instance socket refused a connection");
    // The server may close a connection it refuses before reading all of it; the probe then goes
    // on a second one.
    const bool sent = line.send(pelko::fuzz::text(data, size)) && line.send(std::string("\n") + PROBE + "\n");
    pelko::fuzz::Line fresh(program.socket());
    pelko::fuzz::Line& probe = sent ? line : fresh;
    if (!sent && !fresh.send(std::string(PROBE) + "\n")) program.fail("the probe could not be sent");
    while (true) {
        const std::optional<std::string> answer = probe.line(std::chrono::seconds(15));
        if (!answer) {
            if (!program.alive()) program.fail("the program ended");
            program.fail("the probe sent after the input was never answered");
        }
        if (!pelko::unicode::is_valid_utf8(*answer)) program.fail("an answer line that is not UTF-8");
        nlohmann::json message = nlohmann::json::parse(*answer, nullptr, false);
        if (message.is_discarded())
            program.fail("an answer line that is not JSON: " + answer->substr(0, 300));
        if (message.is_object() && message.contains("id") && message["id"] == "fuzz-probe") {
            if (message["ok"] != true) program.fail("the probe was refused: " + answer->substr(0, 300));
            break;
        }
    }
    if (!program.alive()) program.fail("the program ended");
    return 0;
}
