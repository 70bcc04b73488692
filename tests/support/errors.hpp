#pragma once

#include <string>
#include <utility>

#include "util/error.hpp"

namespace pelko::test {

// The outermost message of the Error that `body` throws, or "<no error>" when it returns, so a
// table of cases can hold the expected message of each.
template <class F>
std::string error_message(F&& body) {
    try {
        std::forward<F>(body)();
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

}  // namespace pelko::test
