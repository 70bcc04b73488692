#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/keyboard.hpp"
#include "support/env.hpp"

namespace pelko {
namespace {

// The window tests' private X server offers XTEST; without DISPLAY nothing is asked.
TEST(SyntheticInput, TheProbeAsksTheDisplayForXtest) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_TRUE(keyboard::synthetic_input_available());
    const std::string display = std::getenv("DISPLAY");
    test::replace_environment_variable("DISPLAY", std::nullopt);
    EXPECT_FALSE(keyboard::synthetic_input_available());
    test::replace_environment_variable("DISPLAY", display);
}

}  // namespace
}  // namespace pelko
