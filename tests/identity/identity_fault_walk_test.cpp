#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "identity/auth.hpp"
#include "support/fake_identity.hpp"
#include "support/fault_walk.hpp"
#include "util/unicode.hpp"

// The identity provider's token grants and the account sync with the cloud walked through the
// faults: the session (or account) whose request failed alone fails, with its reason, keeping
// what it had; the others go on; and it takes once the fault is gone.
namespace pelko::identity_walk {
namespace {

WALKS_KIND("identity token grant");
WALKS_KIND("cloud account sync");

using nlohmann::json;
using test::FakeResponse;
using test::Fault;

constexpr std::chrono::milliseconds HANG{2500};

bool clean_text(const std::string& text) {
    return text.find('\0') == std::string::npos && unicode::decode_lossy(text) == text;
}

// The error of `body`, or "ok".
template <class F>
std::string outcome(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return full_message(e);
    }
    return "ok";
}

// The edit of a good answer a fault of the table makes: a wrong-typed e-mail or a NUL in the
// user's id.
std::string edited(Fault fault, const std::string& body) {
    json answer = json::parse(body, nullptr, false);
    if (!answer.is_object() || !answer.contains("user")) return body;
    if (fault == Fault::WrongType) {
        answer["user"]["email"] = 7;
    } else {
        answer["user"]["id"] = "user_" + std::string(1, '\0') + "01ADA";
    }
    return answer.dump();
}

class IdentityFaultWalk : public ::testing::Test {
protected:
    test::IdentityWorld world;
    const std::vector<std::optional<std::string>> orgs = {std::nullopt, "org_A", "org_B"};

    IdentityFaultWalk() { auth::set_grant_timeout(std::chrono::milliseconds(1000)); }

    // Every organisation's stored session with an access token that has expired.
    void expire_all() {
        for (const auto& org : orgs) {
            auto store = auth::session_store_for(org);
            std::optional<auth::Session> session = store->load();
            if (!session) session = world.identity.issue_session(org);
            session->access_token = test::make_access_token({{"exp", auth::unix_now() - 60}});
            store->save(*session);
        }
    }
    std::optional<auth::Session> stored(const std::optional<std::string>& org) {
        return auth::session_store_for(org)->load();
    }
};

TEST_F(IdentityFaultWalk, ARefreshThatFailsCostsThatSessionAloneAndKeepsIt) {
    for (const test::FaultCase& c : test::all_faults()) {
        SCOPED_TRACE(c.name);
        expire_all();
        const auth::Session before = *stored("org_A");
        // The grant of org_A's refresh token meets the fault; the others are answered well.
        world.identity.set_fault(
            [&, fault = c.fault, token = before.refresh_token](
                const test::RecordedRequest& request,
                const std::function<FakeResponse()>& good) -> std::optional<FakeResponse> {
                const json body = json::parse(request.body, nullptr, false);
                if (!body.is_object() || body.value("refresh_token", "") != token) return std::nullopt;
                return test::fault_answer(
                    fault, good(), [&](const std::string& text) { return edited(fault, text); }, HANG);
            });
        for (int round = 0; round < 2; ++round) {
            for (const auto& org : orgs) {
                SCOPED_TRACE(org.value_or("unscoped"));
                auto store = auth::session_store_for(org);
                const auth::Session kept = *store->load();
                const std::string answer = outcome([&] { auth::refresh_session("client_TEST", *store); });
                // Filler past the announced end of a whole answer leaves the answer as it was.
                if (org != "org_A" || c.fault == Fault::LargerThanAnnounced) {
                    EXPECT_EQ(answer, "ok");
                    continue;
                }
                EXPECT_NE(answer, "ok");
                EXPECT_TRUE(clean_text(answer)) << answer;
                EXPECT_TRUE(answer.starts_with("WorkOS refresh failed (") ||
                            answer.starts_with("error decoding response body") ||
                            answer.starts_with("error sending request for url") ||
                            answer.starts_with("request for url") ||
                            answer.starts_with("response body from url"))
                    << answer;
                // Kept as it was, and nobody is told the session expired: the grant was not refused.
                EXPECT_EQ(stored(org)->refresh_token, kept.refresh_token);
                EXPECT_EQ(stored(org)->access_token, kept.access_token);
                EXPECT_FALSE(auth::SESSION_EXPIRED.load());
            }
            expire_all();
        }
        world.identity.set_fault({});
        expire_all();
        auto store = auth::session_store_for("org_A");
        EXPECT_EQ(outcome([&] { auth::refresh_session("client_TEST", *store); }), "ok");
        EXPECT_NE(stored("org_A")->refresh_token, before.refresh_token);
    }
}

TEST_F(IdentityFaultWalk, AnAccountSyncThatFailsCostsThatAccountAlone) {
    std::vector<auth::Session> sessions;
    for (const auto& org : orgs) sessions.push_back(world.identity.issue_session(org));
    for (const test::FaultCase& c : test::all_faults()) {
        SCOPED_TRACE(c.name);
        const std::string faulty = "Bearer " + sessions[1].access_token;
        world.cloud.on("POST", "/me", [&, fault = c.fault](const test::RecordedRequest& request) {
            const FakeResponse good = FakeResponse::json(200, R"({"id":"u1","email":"ada@example.com"})");
            if (request.header("authorization") != faulty) return good;
            return test::fault_answer(
                fault, good, [](const std::string& body) { return body + std::string(1, '\0'); }, HANG);
        });
        // Only the status and a whole answer count: what a 2xx body says is not read.
        const bool read_anyway = c.fault == Fault::NotJson || c.fault == Fault::WrongType ||
                                 c.fault == Fault::NulInId || c.fault == Fault::LargerThanAnnounced;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                const std::string answer =
                    outcome([&] { auth::sync_with_cloud(world.cloud.base_url(), sessions[i]); });
                if (i != 1 || read_anyway) {
                    EXPECT_EQ(answer, "ok") << i;
                    continue;
                }
                EXPECT_TRUE(clean_text(answer)) << answer;
                EXPECT_TRUE(answer.starts_with("cloud /me returned ") ||
                            answer.starts_with("request for url") ||
                            answer.starts_with("response body from url"))
                    << answer;
            }
        }
        world.cloud.on("POST", "/me", FakeResponse::json(200, "{}"));
        EXPECT_EQ(outcome([&] { auth::sync_with_cloud(world.cloud.base_url(), sessions[1]); }), "ok");
    }
}

}  // namespace
}  // namespace pelko::identity_walk
