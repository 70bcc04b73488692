#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::test {

// Puts the environment with `name` set to `value` (or, without one, unset) in place of the
// current one.
//
// Threads of earlier tests and of the fixture itself read the environment while a test sets it
// up: a pool opening the rest of its connections (libpq reads a dozen variables for each), an
// engine's session, the spawner building a child's environment. glibc's setenv moves the array
// of variables when it grows and frees the old one under such a reader, which then reads freed
// memory. So a new array is built and stored in one step: a reader keeps the array it began
// with, and no array or text given to the environment is ever freed.
inline void replace_environment_variable(std::string_view name, const std::optional<std::string>& value) {
    static std::mutex serial;
    std::lock_guard guard(serial);
    auto* next = new std::vector<char*>();  // never freed: a reader may still hold it
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') continue;
        next->push_back(*entry);
    }
    if (value) next->push_back(::strdup((std::string(name) + "=" + *value).c_str()));
    next->push_back(nullptr);
    __atomic_store_n(&environ, next->data(), __ATOMIC_RELEASE);
}

// Sets (or, with nullptr, unsets) an environment variable for the scope's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        replace_environment_variable(name_, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ~ScopedEnv() { replace_environment_variable(name_, previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace pelko::test
