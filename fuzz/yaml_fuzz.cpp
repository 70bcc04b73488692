#include "fuzz_input.hpp"
#include "util/yaml.hpp"

// The reader, both conversions to JSON, and the writer: whatever the reader takes must be
// written in a form that reads back to the same text when written again (a second pass is
// compared rather than the values, as NaN equals nothing).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelko;
    const auto input = fuzz::text(data, size);
    try {
        const auto node = yaml::load(input);
        const auto ordered = yaml::to_ordered_json(node);
        (void)yaml::to_json(node);
        const std::string written = yaml::emit(ordered);
        // Aliases are written out in full, so a short input may be written as megabytes that
        // take a while to read again: only a text of a size the reader takes quickly
        // inside the time limit is read back.
        if (written.size() <= 64 * 1024) {
            const std::string rewritten = yaml::emit(yaml::parse_ordered_json(written));
            if (rewritten != written) __builtin_trap();
        }
    } catch (const yaml::ParseError&) {
    }
    (void)yaml::quote_scalar(input);
    return 0;
}
