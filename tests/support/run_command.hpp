#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/app.hpp"
#include "core/ipc.hpp"

namespace pelko::test {

// A registered command run as the dispatcher runs it, in this thread: its answer, or a failure
// "not registered" (and a failed expectation) when the registry has no such command.
inline ipc::Answer run_command(App& app, const ipc::Registry& registry, const std::string& command,
                               const nlohmann::json& args) {
    const ipc::Registry::Entry* entry = registry.find(command);
    EXPECT_NE(entry, nullptr) << command;
    if (entry == nullptr) return ipc::Answer::failure("not registered");
    ipc::Answer answer;
    ipc::Invocation invocation{command, args, [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
    ipc::run_handler(app, entry->handler, invocation);
    return answer;
}

}  // namespace pelko::test
