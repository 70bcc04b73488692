#include "fuzz_input.hpp"
#include "util/glob.hpp"

// The first line is a pattern and a path to match it against; the whole input is also an
// ignore file whose rules judge that path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelko::glob;
    const auto input = pelko::fuzz::text(data, size);
    const auto [pattern, rest] = pelko::fuzz::split_first_line(input);
    const auto path = pelko::fuzz::split_first_line(rest).first;
    (void)matches(pattern, path, Mode::Path);
    (void)matches(pattern, path, Mode::Text);
    const auto rules = IgnoreRules::parse(input);
    (void)rules.check(path, false);
    (void)rules.check(path, true);
    return 0;
}
