#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "platform/process.hpp"

namespace pelko {
namespace {

// The libraries the program loads on first use are called through stubs; the probe is linked with
// them in place of the libraries, as the program is, and makes the first calls a stub must carry
// over unchanged (floating-point, stack and variadic arguments, many threads at once).
TEST(LazyLibraries, FirstCallsReachTheLibrariesWithTheirArguments) {
#ifndef PELKO_LAZY_LIBRARIES_PROBE
    GTEST_SKIP() << "this build links every library when the program loads";
#else
    process::Spec spec;
    spec.argv = {PELKO_LAZY_LIBRARIES_PROBE};
    auto result = process::run(spec, std::chrono::seconds(60));
    std::istringstream lines(result.out);
    std::string line;
    int passed = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        if (line.rfind("ok ", 0) == 0) ++passed;
    }
    EXPECT_TRUE(result.succeeded()) << result.out << result.err;
    EXPECT_EQ(passed, 6) << result.out;
#endif
}

}  // namespace
}  // namespace pelko
