#include "support/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/desktop_program.hpp"
#include "support/pg.hpp"

namespace pelko::test {

Program::Options shell_options(const FakeIdentity& identity, const FakeCloud& cloud,
                               std::map<std::string, std::optional<std::string>> extra) {
    std::filesystem::path run = temp_dir("run");
    std::filesystem::permissions(run, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    Program::Options result;
    result.env = {
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"XDG_RUNTIME_DIR", run.string()},
        {"PELKO_UNSAFE_ENV", "1"},
        {"PELKO_SESSION_STORE", std::nullopt},
        {"WORKOS_API_URL", identity.base_url()},
        {"WORKOS_CLIENT_ID", "client_TEST"},
        {"WORKOS_REDIRECT_URI", "http://127.0.0.1:" + std::to_string(free_port()) + "/callback"},
        {"CLOUD_URL", cloud.base_url()},
    };
    for (auto& [name, value] : extra) result.env[name] = std::move(value);
    return result;
}

IpcAnswer sign_in(Program& program, FakeIdentity& identity) {
    EventListener events(program.socket_path());
    auto answer = std::async(std::launch::async, [&program] { return program.ipc("login"); });
    EXPECT_TRUE(events.wait_for("auth://url", std::chrono::seconds(90)));
    for (const nlohmann::json& message : events.events()) {
        if (message["event"] == "auth://url") identity.browse(message["payload"].get<std::string>());
    }
    return answer.get();
}

}  // namespace pelko::test
