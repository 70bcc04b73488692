#include "fuzz_input.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto value = pelko::json::parse_strict(pelko::fuzz::text(data, size));
        // What was read must write out and read back the same.
        if (pelko::json::parse_strict(value.dump()) != value) __builtin_trap();
    } catch (const pelko::Error&) {
    }
    return 0;
}
