/*
 * Feeds fuzzer bytes to validate_doc; any verdict passes, but an escaping exception ends the run.
 */
#include "formats/blocks.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)pelko::blocks::validate_doc(pelko::fuzz::text(data, size));
    return 0;
}
