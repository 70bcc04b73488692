#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "sync/sync_internal.hpp"
#include "util/percent.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

// The cloud client's own check of every request it sends: whatever built it, a request that names a
// row of another organisation than its session's never leaves, and one that names its own rows goes.
// Each way of sending the client offers is walked with each place an id can stand, signed in as each
// organisation, scoped to none and signed out, and the fake's log shows what arrived.
namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* ORG_A = "org_walk_a";
constexpr const char* ORG_B = "org_walk_b";

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string upper_bare(std::string id) {
    std::erase(id, '-');
    return upper(std::move(id));
}

// One organisation's rows, each of a kind the registry reads an id of.
struct Rows {
    std::string organization;
    std::string workspace;
    std::string project;
    std::string home_project;
    std::string channel;
    std::string thread;
};

class OwnIds : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_own_ids"));
    Rows a = rows_of(ORG_A, "A", "01JA000000000000000000000A");
    Rows b = rows_of(ORG_B, "B", "01JB000000000000000000000B");

    OwnIds() {
        cloud::set_id_owners(
            [pool = pool](const std::vector<std::string>& ids) { return workspace::id_owners(pool, ids); });
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
            world.cloud.http().on(method, "/walk/*", test::FakeResponse::json(200, "{}"));
    }
    ~OwnIds() override { cloud::set_id_owners({}); }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params) {
        return pool.acquire()->exec(sql, params).text(0, 0);
    }

    Rows rows_of(const std::string& org, const std::string& name, const std::string& thread) {
        Rows rows;
        rows.organization = workspace::ensure_organization(pool, org, name).id;
        rows.workspace = scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) returning id",
            {db::param(rows.organization), db::param(name), db::param("/nowhere/" + name)});
        rows.project =
            scalar("insert into projects (workspace_id, name, slug) values ($1, 'P', 'p') returning id",
                   {db::param(rows.workspace)});
        rows.home_project = scalar(
            "insert into home_projects (workspace_id, name, project_uid) values ($1, 'H', $2) returning id",
            {db::param(rows.workspace), db::param("uid-" + name)});
        rows.channel =
            scalar("insert into channels (home_project_id, type) values ($1, 'channel') returning id",
                   {db::param(rows.home_project)});
        rows.thread = scalar(
            "insert into agent_threads (id, project_id, home_project_id, title) values ($1, $2, $2, 'T') "
            "returning id",
            {db::param(thread), db::param(rows.home_project)});
        return rows;
    }

    // Whether any request that reached the fake holds `id` anywhere (its target, headers or body),
    // in either spelling the walk writes it.
    bool arrived(const std::string& id) const {
        for (const test::RecordedRequest& request : world.cloud.http().requests()) {
            std::string seen = percent::decode(request.target) + "\n" + request.body;
            for (const auto& [name, value] : request.headers) seen += "\n" + value;
            seen = upper(seen);
            if (seen.find(upper(id)) != std::string::npos || seen.find(upper_bare(id)) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Where in a request an id stands, each in a spelling a caller may give it.
enum class Where { Address, Header, Body };
struct Place {
    const char* name;
    Where where;
    std::function<std::string(const std::string& id)> path;
    std::function<std::vector<http_client::Header>(const std::string& id)> headers;
    std::function<Json(const std::string& id)> body;
};

const std::vector<Place>& places() {
    using Headers = std::vector<http_client::Header>;
    static const std::vector<Place> table = {
        {"a path segment", Where::Address,
         [](const std::string& id) { return "/walk/" + cloud::encode_path_segment(id); },
         [](const std::string&) { return Headers{}; }, [](const std::string&) { return Json::object(); }},
        {"a query value, every byte encoded", Where::Address,
         [](const std::string& id) { return "/walk/q?projectUid=x&ref=" + cloud::encode_query_value(id); },
         [](const std::string&) { return Headers{}; }, [](const std::string&) { return Json::object(); }},
        {"a header", Where::Header, [](const std::string&) { return std::string("/walk/h"); },
         [](const std::string& id) {
             return Headers{{"X-Context", "ref:" + id, false}};
         },
         [](const std::string&) { return Json::object(); }},
        {"deep in a JSON body", Where::Body, [](const std::string&) { return std::string("/walk/b"); },
         [](const std::string&) { return Headers{}; },
         [](const std::string& id) {
             return Json{
                 {"items", Json::array({Json{{"kind", "x"}, {"refs", Json::array({"inbox:" + id})}}})}};
         }},
        {"bare and upper-case in a body", Where::Body,
         [](const std::string&) { return std::string("/walk/u"); },
         [](const std::string&) { return Headers{}; },
         [](const std::string& id) {
             return Json{{"id", upper_bare(id)}};
         }},
    };
    return table;
}

// Every way of sending the client offers, each given its request's path, extra headers and JSON
// body as far as it takes them. A raw body (a file's or a recording's content) is sent as its bytes,
// which the check leaves unread.
enum class Body { None, Json, Raw };
struct Way {
    const char* name;
    bool takes_headers;
    Body body;
    std::function<void(const std::string& path, const std::vector<http_client::Header>& headers,
                       const Json& body)>
        send;
};

const std::vector<Way>& ways() {
    using Headers = std::vector<http_client::Header>;
    static const std::vector<Way> table = {
        {"call_json", false, Body::None,
         [](const std::string& path, const Headers&, const Json&) { cloud::call_json("GET", path); }},
        {"call_json_body", false, Body::Json,
         [](const std::string& path, const Headers&, const Json& body) {
             cloud::call_json_body("POST", path, cloud::JsonBody(body));
         }},
        {"call_inner", false, Body::Json,
         [](const std::string& path, const Headers&, const Json& body) {
             const cloud::JsonBody json(body);
             cloud::call_inner("PATCH", path, &json);
         }},
        {"call_json_body_http", false, Body::Json,
         [](const std::string& path, const Headers&, const Json& body) {
             cloud::call_json_body_http("POST", path, cloud::JsonBody(body));
         }},
        {"fetch_bytes", false, Body::None,
         [](const std::string& path, const Headers&, const Json&) { cloud::fetch_bytes(path); }},
        {"call_binary_with_headers", true, Body::Raw,
         [](const std::string& path, const Headers& headers, const Json& body) {
             cloud::call_binary_with_headers("PUT", path, "application/octet-stream", body.dump(), headers);
         }},
        {"call_binary", false, Body::Raw,
         [](const std::string& path, const Headers&, const Json& body) {
             cloud::call_binary("POST", path, "audio/wav", body.dump());
         }},
        {"send", false, Body::Json,
         [](const std::string& path, const Headers&, const Json& body) {
             const cloud::JsonBody json(body);
             cloud::send("DELETE", path, cloud::workos_token(), &json);
         }},
        {"send_binary", true, Body::Raw,
         [](const std::string& path, const Headers& headers, const Json& body) {
             cloud::send_binary("PUT", path, cloud::workos_token(), "text/html", headers, body.dump());
         }},
        {"send_request", true, Body::Json,
         [](const std::string& path, const Headers& headers, const Json& body) {
             http_client::Request request;
             request.method = "POST";
             request.url = cloud::base_url() + path;
             request.headers = headers;
             request.headers.push_back({"Authorization", "Bearer " + cloud::workos_token(), true});
             request.headers.push_back({"Content-Type", "application/json", false});
             request.body = body.dump();
             cloud::send_request(http_client::RequestKind{"cloud walk", "call"}, request, path);
         }},
    };
    return table;
}

// Whether a request sent `way` holds what `place` puts in it.
bool carried(const Way& way, const Place& place) {
    if (place.where == Where::Header) return way.takes_headers;
    if (place.where == Where::Body) return way.body != Body::None;
    return true;
}

// Whether the check reads what `place` puts in a request sent `way`.
bool read(const Way& way, const Place& place) { return place.where != Where::Body || way.body == Body::Json; }

TEST_F(OwnIds, NoWayOfSendingCarriesAnotherOrganisationsIdAndEveryOneCarriesItsOwn) {
    const struct {
        const char* session;
        std::optional<std::string> org;
        const Rows* own;
        const Rows* other;
    } sessions[] = {
        {"signed in as A", ORG_A, &a, &b},
        {"signed in as B", ORG_B, &b, &a},
        {"scoped to none", std::nullopt, nullptr, &a},
    };
    for (const auto& session : sessions) {
        world.sign_in(test::fresh_token(session.session, session.org), session.org);
        const Rows& other = *session.other;
        for (const std::string& id : {other.workspace, other.project, other.home_project, other.channel,
                                      other.thread, other.organization}) {
            for (const Way& way : ways()) {
                for (const Place& place : places()) {
                    if (!carried(way, place)) continue;
                    SCOPED_TRACE(std::string(session.session) + ", " + way.name + ", " + place.name + ", " +
                                 id);
                    world.cloud.http().clear_requests();
                    try {
                        way.send(place.path(id), place.headers(id), place.body(id));
                        EXPECT_FALSE(read(way, place)) << "sent";
                    } catch (const std::exception& e) {
                        EXPECT_TRUE(read(way, place)) << e.what();
                        const std::string refusal = e.what();
                        EXPECT_TRUE(refusal.find(id) != std::string::npos ||
                                    refusal.find(upper_bare(id)) != std::string::npos)
                            << refusal;
                    }
                    // A raw body is the one place the check leaves unread.
                    if (read(way, place)) {
                        EXPECT_FALSE(arrived(id));
                    }
                }
            }
        }
        if (!session.own) continue;
        const Rows& own = *session.own;
        for (const std::string& id : {own.workspace, own.project, own.channel, own.thread}) {
            for (const Way& way : ways()) {
                for (const Place& place : places()) {
                    if (!carried(way, place)) continue;
                    SCOPED_TRACE(std::string(session.session) + ", own, " + way.name + ", " + place.name);
                    world.cloud.http().clear_requests();
                    EXPECT_NO_THROW(way.send(place.path(id), place.headers(id), place.body(id)));
                    EXPECT_EQ(world.cloud.http().requests().size(), 1u);
                }
            }
        }
    }

    // Signed out nothing goes at all.
    world.sign_out();
    world.cloud.http().clear_requests();
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.name);
        EXPECT_ANY_THROW(way.send("/walk/" + a.project, {}, Json{{"projectId", b.project}}));
    }
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

// The cloud's git remote names its project in its address: its credentials are never made for
// another organisation's session, so neither a fetch nor a push of that project goes out with it.
TEST_F(OwnIds, TheCloudsGitRemoteOfAProjectGoesOutWithItsOwnOrganisationsSessionOnly) {
    const std::string url_a = cloud::base_url() + "/git/" + a.project;
    EXPECT_NO_THROW(sync::detail::CredentialGate(url_a, "pelko", test::fresh_token("a", ORG_A)));
    try {
        sync::detail::CredentialGate(url_a, "pelko", test::fresh_token("b", ORG_B));
        ADD_FAILURE() << "credentials made for another organisation's session";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), workspace::project_not_found(a.project));
    }
    // Another host's remote (a GitHub repository) names no row of ours.
    EXPECT_NO_THROW(sync::detail::CredentialGate("https://example.invalid/" + a.project + ".git", "x", "t"));
}

// An id of no row here, a cloud task's or a run's, passes; one the registry cannot be asked about
// stops the request rather than letting it go unchecked.
TEST_F(OwnIds, UnknownIdsPassAndAnUnreadableRegistryStopsTheRequest) {
    world.sign_in(test::fresh_token("a", ORG_A), ORG_A);
    const std::string unknown = "5d1f3c0e-8a4b-4c2d-9e7f-0123456789ab";
    EXPECT_NO_THROW(cloud::call_json("GET", "/walk/" + unknown));
    cloud::set_id_owners([](const std::vector<std::string>&) -> std::map<std::string, cloud::IdOwner> {
        throw Error("the database is gone");
    });
    world.cloud.http().clear_requests();
    try {
        cloud::call_json("GET", "/walk/" + unknown);
        ADD_FAILURE() << "sent unchecked";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "could not tell whose rows the request to cloud /walk/" + unknown + " names");
    }
    // A request naming no id at all asks nothing of the registry.
    EXPECT_NO_THROW(cloud::call_json("GET", "/walk/me"));
    EXPECT_EQ(world.cloud.http().requests().size(), 1u);
}

TEST(NamedIds, EveryIdStandingAloneInAnyFormIsFoundAndNothingElse) {
    const std::string uuid = "0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2c";
    const struct {
        const char* text;
        std::vector<std::string> ids;
    } cases[] = {
        {"/projects/0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2c/channels", {uuid}},
        {"/x?ref=0b6e4c5a%2D1d2f%2D4e3a%2D9b8c%2D7d6e5f4a3b2c", {uuid}},
        {"dm-0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2c-x", {uuid}},
        {"0B6E4C5A1D2F4E3A9B8C7D6E5F4A3B2C", {"0B6E4C5A1D2F4E3A9B8C7D6E5F4A3B2C"}},
        {"{01JA000000000000000000000A}", {"01JA000000000000000000000A"}},
        // Part of a longer run of letters and digits names nothing.
        {"x0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2c", {}},
        {"0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2cd", {}},
        {"sha256:0b6e4c5a1d2f4e3a9b8c7d6e5f4a3b2c0b6e4c5a1d2f4e3a9b8c7d6e5f4a3b2c", {}},
        // A ULID is written in Crockford's letters (no I, L, O or U) and starts at most at 7.
        {"01JA0000000000000000000OOO 81JA000000000000000000000A", {}},
        {"0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2c and 0b6e4c5a-1d2f-4e3a-9b8c-7d6e5f4a3b2c again", {uuid}},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::named_ids(c.text, {}, ""), c.ids) << c.text;
    EXPECT_EQ(cloud::named_ids("/a", {{"Authorization", "Bearer " + uuid, true}, {"X-Ref", uuid, false}}, ""),
              std::vector<std::string>{uuid});
}

const fs::path SOURCE_DIR = PELKO_SOURCE_DIR;

// The ways walked above are read from the client's call sites: every function of the client that
// sends a request to a path, used anywhere in the program, is one the walk takes; and every request
// built on the cloud's address outside the client passes the check before it goes.
TEST(OwnIdsSources, EveryWayTheProgramSendsToTheCloudIsWalked) {
    const std::string header = test::read_file(SOURCE_DIR / "src/cloud/cloud.hpp");
    const std::regex sending(R"(\b([a-z_]+)\s*\((?:[^;{)]|\([^)]*\))*std::string_view path\b)");
    std::set<std::string> senders;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), sending); it != std::sregex_iterator();
         ++it)
        senders.insert((*it)[1].str());
    EXPECT_TRUE(senders.count("call_json") == 1 && senders.count("send_request") == 1)
        << ::testing::PrintToString(senders);

    std::set<std::string> walked;
    for (const Way& way : ways()) walked.insert(way.name);
    // Those that only wrap a walked one with its decoding, and the one that reads a failed answer.
    walked.insert({"call_inner_text", "call_binary_text", "call_json_body_http_text", "cloud_error"});

    const std::regex call(R"(cloud::([a-z_]+)\s*(?:<[^>;]*>)?\s*\()");
    const std::regex cloud_address(R"((cloud_base_url|cloud::base_url)\(\))");
    std::set<std::string> used;
    std::vector<std::string> unchecked;
    for (const auto& entry : fs::recursive_directory_iterator(SOURCE_DIR / "src")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        const std::string rel = fs::relative(entry.path(), SOURCE_DIR / "src").string();
        const std::string text = test::read_file(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator();
             ++it)
            if (senders.count((*it)[1].str()) == 1) used.insert((*it)[1].str());
        // An address on the cloud built outside the client goes through send_request or the check.
        if (rel.starts_with("cloud/") || !std::regex_search(text, cloud_address)) continue;
        const bool builds_request =
            text.find("request.url") != std::string::npos || text.find("/git/") != std::string::npos;
        const bool checked = text.find("cloud::send_request(") != std::string::npos ||
                             text.find("cloud::require_own_ids(") != std::string::npos;
        if (builds_request && !checked) unchecked.push_back(rel);
    }
    EXPECT_FALSE(used.empty());
    for (const std::string& name : used)
        EXPECT_EQ(walked.count(name), 1u) << "cloud::" << name << " is not walked";
    // The account sync of a sign-in and the release gate name no row: the first speaks for the session
    // it syncs, the second for none. The git remote's address is checked where its credentials are made.
    const std::set<std::string> naming_no_row = {"identity/auth_login.cpp", "identity/identity.cpp",
                                                 "core/diagnostics.cpp", "app/lib.cpp", "sync/remote.cpp"};
    for (const std::string& rel : unchecked)
        EXPECT_EQ(naming_no_row.count(rel), 1u) << rel << " sends to the cloud past its check";
    EXPECT_NE(test::read_file(SOURCE_DIR / "src/sync/transfer.cpp").find("cloud::require_own_ids("),
              std::string::npos);
}

}  // namespace
}  // namespace pelko
