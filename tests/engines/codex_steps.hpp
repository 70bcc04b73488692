#pragma once

#include <string>

#include "support/fake_engine.hpp"

// Script steps of the fake engine that speak the Codex app-server protocol.
namespace pelko::agent::codex_steps {

using test::engine_step::read;
using test::engine_step::respond;
using test::engine_step::write;

inline json::Json notification(const std::string& method, json::Json params) {
    return {{"method", method}, {"params", std::move(params)}};
}

// A line that the driver turns into a text delta of item "sync": a test waits for its event to
// know that the engine has read every line before it.
inline json::Json marker(const std::string& name) {
    return write(
        notification("item/agentMessage/delta", {{"itemId", "sync"}, {"delta", name}, {"turnId", ""}}));
}
inline std::string marker_event(const std::string& name) {
    return R"({"kind":"textDelta","turnId":"","itemId":"sync","delta":")" + name + R"("})";
}

// Answers "initialize" and the thread request, naming the thread "th-1".
inline json::Json opening() {
    return json::Json::array({read("initialize"), respond(json::Json::object()), read("thread/"),
                              respond({{"thread", {{"id", "th-1"}}}})});
}
inline json::Json with_opening(const json::Json& steps) {
    json::Json all = opening();
    for (const json::Json& step : steps) all.push_back(step);
    return all;
}

}  // namespace pelko::agent::codex_steps
