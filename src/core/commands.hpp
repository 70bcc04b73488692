#pragma once

#include "core/ipc.hpp"

// The small commands of the application core.
namespace pelko::core {

void register_commands(ipc::Registry& registry);

// The greeting `greet` answers.
std::string greeting(const std::string& name);

}  // namespace pelko::core
