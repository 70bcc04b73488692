#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/ipc.hpp"
#include "identity/auth.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "team/commands.hpp"

namespace pelko::test {

// A machine signed in against the fake identity provider and the fake cloud: a private HOME
// with the XDG folders inside it, the configuration gate open and the file session stores in
// "sessions/", so a test reads the stores and the pointer as files.
class TeamWorld : public ::testing::Test {
protected:
    std::filesystem::path home = temp_dir("team");
    FakeIdentity identity;
    FakeCloud cloud;

    TeamWorld() {
        set("HOME", home.string());
        set("XDG_DATA_HOME", (home / "data").string());
        set("XDG_CONFIG_HOME", (home / "config").string());
        set("XDG_STATE_HOME", (home / "state").string());
        set("PELKO_UNSAFE_ENV", "1");
        set("PELKO_SESSION_STORE", "file:" + (home / "sessions" / "session.json").string());
        set("WORKOS_API_URL", identity.base_url());
        set("WORKOS_CLIENT_ID", "client_TEST");
        set("CLOUD_URL", cloud.base_url());
        auth::SESSION_EXPIRED.store(false);
    }
    ~TeamWorld() override { auth::SESSION_EXPIRED.store(false); }

    // A session of the provider stored for the organisation, which is made active (none: the
    // unscoped store, with no pointer).
    auth::Session sign_in(const std::optional<std::string>& org_id) {
        auth::Session session = identity.issue_session(org_id);
        auth::session_store_for(org_id)->save(session);
        if (org_id) auth::set_active_org_id(*org_id);
        return session;
    }

    std::filesystem::path session_file(const std::optional<std::string>& org_id) const {
        return auth::FileStore::for_org(home / "sessions" / "session.json", org_id);
    }
    std::optional<auth::Session> stored(const std::optional<std::string>& org_id) const {
        return auth::session_store_for(org_id)->load();
    }

    std::filesystem::path app_data() const { return home / "data" / "ai.pelko.desktop"; }

    // Runs one of the organisation's commands the way the dispatcher does.
    ipc::Answer call(const std::string& name, ipc::Payload payload = nlohmann::json::object()) {
        const ipc::Registry::Entry* entry = registry_.find(name);
        if (entry == nullptr) return ipc::Answer::failure("not registered: " + name);
        ipc::Answer answer;
        ipc::Invocation invocation{
            name, std::move(payload), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }
    // The answer's value as the front end reads it, or its message.
    std::string answer_of(const std::string& name, ipc::Payload payload = nlohmann::json::object()) {
        const ipc::Answer answer = call(name, std::move(payload));
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }

    App app;

private:
    static ipc::Registry make_registry() {
        ipc::Registry registry;
        team::register_commands(registry);
        return registry;
    }
    ipc::Registry registry_ = make_registry();

    void set(const char* name, const std::string& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace pelko::test
