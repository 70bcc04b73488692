#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/program.hpp"

// The real program driven as a script drives it: one `tavlin ipc` run per call.
namespace pelko::test {

// The answer `tavlin ipc` printed, or the message it wrote to standard error.
IpcAnswer tavlin_ipc(const Program& program, const std::string& command,
                     const nlohmann::json& args = nlohmann::json::object());

// Standard Base64, the form of a raw body in a request line.
std::string base64(const std::string& bytes);

}  // namespace pelko::test
