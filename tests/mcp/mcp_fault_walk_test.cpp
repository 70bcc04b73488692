#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/opener.hpp"
#include "mcp/discovery.hpp"
#include "mcp/mcp.hpp"
#include "mcp/oauth.hpp"
#include "support/env.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_identity.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/unicode.hpp"

// Every request to a remote tool server, and to the authorization server that guards one, walked
// through the faults: the failing server alone is marked (its status and last error, or a sign-in
// that ends with its reason), the others go on, and it comes back once the fault is gone.
namespace pelko::mcp_walk {
namespace {

WALKS_KIND("tool server message");
WALKS_KIND("tool server session end");
WALKS_KIND("tool server oauth challenge");
WALKS_KIND("tool server oauth metadata");
WALKS_KIND("tool server oauth registration");
WALKS_KIND("tool server oauth token");

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeResponse;
using test::Fault;

// How long a listing may take in the walk, and how long a hung answer holds.
constexpr std::chrono::milliseconds LIMIT{1500};
constexpr std::chrono::milliseconds HANG{3000};

// A text a row or an answer may carry: valid UTF-8 without NUL.
bool clean_text(const std::string& text) {
    return text.find('\0') == std::string::npos && unicode::decode_lossy(text) == text;
}

// The body with one member of the JSON object at `path` set to `value`.
std::string with_member(const std::string& body, const json::json_pointer& path, const json& value) {
    json document = json::parse(body);
    document[path] = value;
    return document.dump();
}

// Three remote tool servers on one fake ("/a/mcp", "/b/mcp", "/c/mcp"), each listing two tools
// and keeping a session; a fault set for one server's messages of one method (or its session's
// end) answers in place of the good answer.
struct ToolServers : ::testing::Test {
    fs::path home = test::temp_dir("mcp-fault-walk");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    db::Pool pool = db::connect(test::fresh_database_url("mcp_fault_walk"));
    test::FakeHttp http;
    std::mutex mutex;
    std::optional<Fault> fault;
    std::string faulty_server;
    // "tools/list", "initialize" or "DELETE".
    std::string faulty_step;
    // An answer of the test's own in place of the faulty step's.
    std::optional<FakeResponse> own_answer;

    std::string workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('W', '/w') returning id)");
    std::vector<std::pair<std::string, std::string>> servers;  // name, id

    ToolServers() {
        for (const std::string name : {"a", "b", "c"}) {
            http.on("POST", "/" + name + "/mcp",
                    [this, name](const test::RecordedRequest& request) { return message(name, request); });
            http.on("DELETE", "/" + name + "/mcp", [this, name](const test::RecordedRequest&) {
                return faulted(name, "DELETE", FakeResponse::json(200, ""));
            });
            servers.emplace_back(name, scalar(R"(insert into mcp_servers (workspace_id, type, name, slug, url)
                                values ($1, 'remote_http', $2, $2, $3) returning id)",
                                              {db::param(workspace), db::param(name),
                                               db::param(http.base_url() + "/" + name + "/mcp")}));
        }
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    FakeResponse message(const std::string& name, const test::RecordedRequest& request) {
        const json message = json::parse(request.body);
        if (!message.contains("id")) return FakeResponse::json(202, "");
        const json id = message["id"];
        const std::string method = message.value("method", "");
        json result;
        if (method == "initialize") {
            result = {{"protocolVersion", "2025-06-18"},
                      {"capabilities", json::object()},
                      {"serverInfo", {{"name", name}, {"version", "1"}}}};
        } else {
            result = {{"tools", {{{"name", name + "_one"}}, {{"name", name + "_two"}}}}};
        }
        FakeResponse good =
            FakeResponse::json(200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
        if (method == "initialize") good.headers.emplace_back("Mcp-Session-Id", "session-" + name);
        return faulted(name, method, good);
    }

    FakeResponse faulted(const std::string& name, const std::string& step, const FakeResponse& good) {
        std::optional<Fault> now;
        std::optional<FakeResponse> own;
        {
            std::lock_guard lock(mutex);
            if (name == faulty_server && step == faulty_step) {
                now = fault;
                own = own_answer;
            }
        }
        if (own) return *own;
        if (!now) return good;
        return test::fault_answer(
            *now, good,
            [&](const std::string& body) {
                if (body.empty()) return body;
                if (*now == Fault::WrongType)
                    return with_member(body,
                                       step == "initialize" ? json::json_pointer("/result/protocolVersion")
                                                            : json::json_pointer("/result/tools"),
                                       json(7));
                return with_member(body,
                                   step == "initialize" ? json::json_pointer("/result/serverInfo/name")
                                                        : json::json_pointer("/result/tools/0/name"),
                                   json(name + std::string(1, '\0') + "one"));
            },
            HANG);
    }

    void inject(std::optional<Fault> next, const std::string& server = "", const std::string& step = "") {
        std::lock_guard lock(mutex);
        fault = next;
        faulty_server = server;
        faulty_step = step;
    }

    struct Row {
        std::string status;
        std::optional<std::string> error;
        int tools = 0;
    };
    Row row(const std::string& id) {
        db::Result result = pool.acquire()->exec(
            "select last_status, last_error, jsonb_array_length(tools) from mcp_servers where id = $1",
            {db::param(id)});
        return {result.get(0, 0).value_or("<null>"), result.get(0, 1), std::stoi(result.text(0, 2))};
    }

    // Probes every server once; none may throw.
    std::vector<mcp_discovery::DiscoveryResult> probe_all() {
        std::vector<mcp_discovery::DiscoveryResult> out;
        for (const auto& [name, id] : servers) {
            SCOPED_TRACE(name);
            try {
                out.push_back(mcp_discovery::probe(pool, id, LIMIT));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the probe of " << name << " threw: " << full_message(e);
                out.push_back({});
            }
        }
        return out;
    }

    void expect_ready(const std::string& name, const std::string& id) {
        SCOPED_TRACE(name);
        const Row taken = row(id);
        EXPECT_EQ(taken.status, "ready");
        EXPECT_EQ(taken.tools, 2);
        EXPECT_EQ(taken.error, std::nullopt);
    }
};

// What a fault of a message makes of the server: the probe's status (the row's is "failed" where
// the probe asks for credentials), and a part of its last error.
struct Expected {
    std::string status;
    std::string error_part;
};

Expected expected_of(Fault fault, const std::string& step) {
    const bool listing = step == "tools/list";
    switch (fault) {
        case Fault::Unauthorized:
            return {"auth_required", "The server requires authorization"};
        case Fault::Forbidden:
            return {"failed", "403 Forbidden"};
        case Fault::RateLimited:
            return {"failed", "403 Forbidden"};
        case Fault::NotFound:
            return {"failed", "404 Not Found"};
        case Fault::TooManyRequests:
            return {"failed", "429 Too Many Requests"};
        case Fault::InternalError:
            return {"failed", "500 Internal Server Error"};
        case Fault::Unavailable:
            return {"failed", "503 Service Unavailable"};
        case Fault::Hang:
            return {"failed", "timed out after"};
        case Fault::CutBody:
            return {"failed", "the server's answer broke off before its end"};
        case Fault::NotJson:
            return {"failed", "not JSON"};
        case Fault::WrongType:
            return {"failed", listing ? "listing tools" : "MCP handshake with the endpoint"};
        case Fault::NulInId:
            // One tool whose name no call could give is refused by name; the server is ready.
            return listing ? Expected{"ready", "1 listed tool not taken"} : Expected{"ready", ""};
        case Fault::LargerThanAnnounced:
            // Filler past the announced end of a whole answer leaves the answer as it was.
            return {"ready", ""};
    }
    return {};
}

TEST_F(ToolServers, AFailedMessageMarksItsServerAloneAndTheServerComesBackOnceItIsGone) {
    const std::string b_id = servers[1].second;
    for (const std::string step : {"initialize", "tools/list"}) {
        for (const test::FaultCase& c : test::all_faults()) {
            SCOPED_TRACE(step + ": " + c.name);
            const Expected expected = expected_of(c.fault, step);
            inject(c.fault, "b", step);
            // Once and then lasting: the second probe meets the same fault and the same mark.
            for (int round = 0; round < 2; ++round) {
                const auto results = probe_all();
                expect_ready("a", servers[0].second);
                expect_ready("c", servers[2].second);
                const Row marked = row(b_id);
                EXPECT_EQ(marked.status, expected.status == "auth_required" ? "failed" : expected.status);
                EXPECT_EQ(results[1].status, expected.status);
                const std::string error = marked.error.value_or("");
                EXPECT_TRUE(clean_text(error)) << error;
                EXPECT_NE(error.find(expected.error_part), std::string::npos) << error;
                EXPECT_EQ(error.find("[mcp_client"), std::string::npos) << error;
                EXPECT_EQ(results[1].error.value_or(""), error);
            }
            inject(std::nullopt);
            probe_all();
            expect_ready("b", b_id);
        }
    }
}

TEST_F(ToolServers, WhateverBytesAServerAnswersReachItsRowAsText) {
    const std::string bytes = std::string("bad\0answer \xff\xfe", 17);
    const FakeResponse answers[] = {
        FakeResponse::json(500, bytes),
        FakeResponse::json(200, bytes),
        FakeResponse::json(400, R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no\u0000"}})"),
    };
    for (const FakeResponse& answer : answers) {
        SCOPED_TRACE(answer.status);
        {
            std::lock_guard lock(mutex);
            faulty_server = "b";
            faulty_step = "tools/list";
            own_answer = answer;
        }
        const auto results = probe_all();
        expect_ready("a", servers[0].second);
        const Row marked = row(servers[1].second);
        EXPECT_EQ(marked.status, "failed");
        EXPECT_TRUE(clean_text(marked.error.value_or("<none>"))) << marked.error.value_or("<none>");
        EXPECT_EQ(results[1].error, marked.error);
    }
    {
        std::lock_guard lock(mutex);
        own_answer.reset();
    }
    probe_all();
    expect_ready("b", servers[1].second);
}

TEST_F(ToolServers, ASessionsEndThatFailsCostsNothing) {
    for (const test::FaultCase& c : test::all_faults()) {
        SCOPED_TRACE(c.name);
        inject(c.fault, "b", "DELETE");
        probe_all();
        for (const auto& [name, id] : servers) expect_ready(name, id);
        EXPECT_GE(http.count("DELETE", "/b/mcp"), 1u);
        http.clear_requests();
    }
    inject(std::nullopt);
}

// A test browser that visits every URL it is given.
struct Browser {
    std::function<void(const std::string&)> visit() {
        return [](const std::string& url) { test::browse_authorization(url); };
    }
};

// The sign-in of three remote servers guarded by one fake authorization server, and the renewal
// of their tokens at a session's start; the fault is set on one kind of request while the middle
// server signs in or renews.
struct SignIns : ::testing::Test {
    fs::path home = test::temp_dir("mcp-oauth-fault-walk");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    db::Pool pool = db::connect(test::fresh_database_url("mcp_oauth_fault_walk"));
    test::FakeAuthServer auth;
    std::string workspace =
        pool.acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ('W', '/w') returning id)")
            .text(0, 0);
    std::vector<std::string> ids;

    SignIns() {
        mcp_oauth::set_request_timeout(std::chrono::milliseconds(1000));
        mcp_oauth::set_browser_wait(std::chrono::seconds(10));
        for (const std::string name : {"A", "B", "C"}) {
            mcp::McpServerInput input;
            input.name = name;
            input.transport = mcp::Transport::Http;
            input.url = auth.resource_url();
            ids.push_back(mcp::create(pool, workspace, input).id);
        }
    }
    ~SignIns() override {
        auth.set_fault({});
        mcp_oauth::set_request_timeout(std::chrono::milliseconds(0));
        mcp_oauth::set_browser_wait(std::chrono::milliseconds(0));
        opener::set_current(std::make_shared<opener::HeadlessOpener>());
    }

    // The sign-in's error, or "ok".
    std::string sign_in(const std::string& id) {
        Browser browser;
        test::TestOpener opener(browser.visit());
        try {
            mcp_oauth::connect(pool, id);
        } catch (const std::exception& e) {
            return full_message(e);
        }
        return "ok";
    }
    bool signed_in(const std::string& id) {
        return pool.acquire()
                   ->exec("select oauth from mcp_servers where id = $1", {db::param(id)})
                   .text(0, 0) == "t";
    }

    // The requests of one kind, as the fault reads them.
    using Match = std::function<bool(const test::RecordedRequest&)>;
    void inject(Fault fault, Match match) {
        auth.set_fault([fault, match](
                           const test::RecordedRequest& request,
                           const std::function<FakeResponse()>& good) -> std::optional<FakeResponse> {
            if (!match(request)) return std::nullopt;
            return test::fault_answer(
                fault, good(),
                [&](const std::string& body) {
                    const json document = json::parse(body, nullptr, false);
                    if (!document.is_object()) return body;
                    // The member the request is for: the authorization servers, the endpoints, the
                    // client id, the access token.
                    std::string member = "access_token";
                    for (const char* name : {"authorization_servers", "token_endpoint", "client_id"})
                        if (document.contains(name)) member = name;
                    if (fault == Fault::WrongType)
                        return with_member(body, json::json_pointer("/" + member), 7);
                    return with_member(body, json::json_pointer("/" + member),
                                       document[member].is_string()
                                           ? json(document[member].get<std::string>() + std::string(1, '\0'))
                                           : json::array({std::string("x") + std::string(1, '\0')}));
                },
                HANG);
        });
    }
};

const SignIns::Match PROBE = [](const test::RecordedRequest& r) {
    return r.method == "POST" && r.path == "/mcp";
};
const SignIns::Match METADATA = [](const test::RecordedRequest& r) {
    return r.method == "GET" && r.path.starts_with("/.well-known/");
};
const SignIns::Match REGISTRATION = [](const test::RecordedRequest& r) { return r.path == "/register"; };
const SignIns::Match TOKEN = [](const test::RecordedRequest& r) { return r.path == "/token"; };

TEST_F(SignIns, ASignInThatMeetsAFaultEndsWithItsReasonAndTheNextOneTakes) {
    struct Kind {
        const char* name;
        SignIns::Match match;
        // The fault costs the sign-in: the challenge is only ever a hint.
        bool costs;
        const char* reason;
    };
    const Kind kinds[] = {
        {"challenge", PROBE, false, ""},
        {"metadata", METADATA, true, "Metadata discovery failed"},
        {"registration", REGISTRATION, true, "Registration failed"},
        {"token", TOKEN, true, "Token exchange failed"},
    };
    for (const Kind& kind : kinds) {
        for (const test::FaultCase& c : test::all_faults()) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            EXPECT_EQ(sign_in(ids[0]), "ok");
            inject(c.fault, kind.match);
            for (int round = 0; round < 2; ++round) {
                const std::string answer = sign_in(ids[1]);
                EXPECT_TRUE(clean_text(answer)) << answer;
                if (!kind.costs) {
                    EXPECT_EQ(answer, "ok");
                    continue;
                }
                // A metadata member of the wrong type or holding NUL may still be read as a
                // fallback, and filler past the announced end of a whole answer leaves the answer
                // as it was; anything else ends the sign-in.
                if (answer == "ok") {
                    EXPECT_TRUE(std::string(kind.name) == "metadata" || c.fault == Fault::LargerThanAnnounced)
                        << answer;
                    continue;
                }
                EXPECT_NE(answer.find(kind.reason), std::string::npos) << answer;
                EXPECT_FALSE(signed_in(ids[1]));
            }
            auth.set_fault({});
            EXPECT_EQ(sign_in(ids[2]), "ok");
            EXPECT_EQ(sign_in(ids[1]), "ok");
            EXPECT_TRUE(signed_in(ids[1]));
            mcp_oauth::disconnect(pool, ids[1]);
        }
    }
}

TEST_F(SignIns, ARenewalThatMeetsAFaultHandsTheServerOverWithoutItsTokenAndTheNextOneRenews) {
    // A server that rotates no refresh token: a renewal whose answer was lost leaves the stored one good.
    auth.keep_refresh_token(true);
    auth.set_expires_in(1);
    for (const std::string& id : ids) ASSERT_EQ(sign_in(id), "ok");
    const auto injected = [&](const std::string& id) {
        mcp::McpServerSpec spec = mcp::HttpServer{"remote", auth.resource_url(), {}, {}};
        ::testing::internal::CaptureStderr();
        mcp::inject_oauth_header(spec, id);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto& headers = std::get<mcp::HttpServer>(spec).headers;
        return std::make_pair(!headers.empty(), err);
    };
    for (const auto& [name, match] : {std::pair{"metadata", METADATA}, std::pair{"token", TOKEN}}) {
        for (const test::FaultCase& c : test::all_faults()) {
            SCOPED_TRACE(std::string(name) + ": " + c.name);
            inject(c.fault, match);
            for (int round = 0; round < 2; ++round) {
                const auto [carried, err] = injected(ids[1]);
                EXPECT_TRUE(clean_text(err)) << err;
                if (carried) {
                    // Only a member that can still be read as a fallback, or a whole answer, lets a
                    // renewal through.
                    EXPECT_TRUE(std::string(name) == "metadata" || c.fault == Fault::LargerThanAnnounced)
                        << err;
                    continue;
                }
                EXPECT_TRUE(err.starts_with("tavlin: mcp oauth token for remote: ")) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            }
            auth.set_fault({});
            for (const std::string& id : ids) {
                const auto [carried, err] = injected(id);
                EXPECT_TRUE(carried) << err;
                EXPECT_EQ(err, "");
            }
        }
    }
}

}  // namespace
}  // namespace pelko::mcp_walk
