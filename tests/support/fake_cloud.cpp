/*
 * Answers the HTTP requests of a test from memory. The cloud's constructor binds routes to
 * handlers; a request passes the bearer token check where its route is guarded, then any scripted
 * answer, then the built-in one, which reads or changes state that the setters also write under
 * mutex_. Helpers that take mutex_ themselves must be called without it, which decides where many
 * of the locks below begin and end. CloudWorld adds a temporary home, environment variables that
 * point at the cloud and identity servers, and a refresh endpoint whose outcome the test chooses.
 * RepoEventFeed adds an event stream whose state outlives the feed object.
 */
#include "support/fake_cloud.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "identity/auth.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "util/percent.hpp"
#include "util/uuid.hpp"

namespace pelko::test {

namespace {

using Json = nlohmann::json;

FakeResponse unauthorised() { return FakeResponse::json(401, R"({"message":"unauthorized"})"); }

// Skips the first character, taken to be the leading slash, and keeps empty segments:
// "/channels/c1/messages" gives three segments, "/channels/" gives "channels" and "", and "/"
// gives one empty segment. Nothing is decoded here, so an encoded slash stays inside its segment.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

// Splits at the separators before decoding, so an encoded separator stays part of its value:
// "kind=a%26b&path=x" gives kind "a&b" and path "x". A pair without "=" is dropped, and of a
// repeated key the last value wins.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(start, amp - start);
        // Only the first "=" divides the pair, so "q=b=c" gives q the value "b=c".
        auto eq = pair.find('=');
        if (eq != std::string::npos)
            values[percent::decode(pair.substr(0, eq))] = percent::decode(pair.substr(eq + 1));
        start = amp + 1;
    }
    return values;
}

// The "sub" claim of the JWT-shaped bearer token; empty for any other token.
std::string account_of(const RecordedRequest& request) {
    std::optional<std::string> token = request.bearer();
    if (!token) return "";
    // The claims lie between the first and the second dot. A token with fewer than two dots has no
    // account.
    const std::size_t first = token->find('.');
    const std::size_t second = first == std::string::npos ? first : token->find('.', first + 1);
    if (second == std::string::npos) return "";
    std::string text = token->substr(first + 1, second - first - 1);
    // The claims are in the URL alphabet of base64 and without padding, while EVP_DecodeBlock
    // reads the standard alphabet in groups of four characters.
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text += '=';
    std::string bytes(text.size(), '\0');
    const int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return "";
    // EVP_DecodeBlock counts the padding as zero bytes of output. The 16 bytes of {"sub":"user_1"}
    // come as 22 characters, are padded to 24 and decode to 18 bytes; the two zeros at the end
    // must go, or the JSON would not parse.
    bytes.resize(static_cast<std::size_t>(written));
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    // With exceptions turned off, bad JSON gives a discarded value that is no object, so it ends
    // as the empty account like a missing or non-string "sub".
    const Json claims = Json::parse(bytes, nullptr, false);
    if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) return "";
    return claims["sub"].get<std::string>();
}

Json space_record(const std::string& id, const std::string& kind, const std::string& name) {
    return {{"project_id", id}, {"kind", kind}, {"name", name}, {"team_id", nullptr}};
}

// The account's Space of this kind, if it has one.
const Json* space_of_kind(const Json& spaces, const std::string& kind) {
    // The result points into the array, so it holds only until the array changes; the callers use
    // it under mutex_ and before they insert.
    for (const Json& space : spaces) {
        if (space.value("kind", "") == kind) return &space;
    }
    return nullptr;
}

}  // namespace

// Registration order matters: where two patterns fit one path, the route added later answers, so
// the broad channel patterns come before the exact ones. The handlers keep a pointer to this
// object, which must therefore stay at its address while the server runs.
FakeCloud::FakeCloud(std::uint16_t port) : http_(port) {
    // Wraps a handler so that a request without an accepted token gets 401 and does not reach it.
    // authorised has released mutex_ by the time the handler runs, so the handler may lock it.
    auto guarded = [this](auto answer) {
        return [this, answer](const RecordedRequest& request) {
            if (!authorised(request)) return unauthorised();
            return answer(request);
        };
    };
    http_.on("GET", "/me", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 return FakeResponse::json(200, me_.dump());
             }));
    http_.on("POST", "/me", guarded([](const RecordedRequest&) { return FakeResponse::json(200, "{}"); }));
    http_.on("POST", "/me/ensure-org", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 Json list = Json::array();
                 for (const auto& id : orgs_) list.push_back({{"id", id}});
                 return FakeResponse::json(200, list.dump());
             }));
    http_.on("GET", "/me/organization", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 // Without a name the body is the JSON value null, not an empty object, and the
                 // status is still 200.
                 return FakeResponse::json(200, org_name_ ? Json{{"name", *org_name_}}.dump() : "null");
             }));
    // Not guarded: the gate is answered to a request without a token too.
    http_.on("GET", "/releases/gate", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeResponse::json(200, gate_.dump());
    });
    http_.on("POST", "/dictation/transcribe", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 return FakeResponse::json(200, Json{{"text", transcript_}}.dump());
             }));
    http_.on("POST", "/agent-audit/events", guarded([this](const RecordedRequest& request) {
                 std::lock_guard lock(mutex_);
                 // The batch is recorded before the answer is chosen, so a batch that gets a
                 // failure status from set_audit_answer still shows in audit_batches.
                 audit_batches_.push_back(request.body);
                 return audit_answer_;
             }));
    http_.on("GET", "/spaces", guarded([this](const RecordedRequest& request) {
                 // spaces_of takes mutex_ itself, so this handler must not hold it.
                 return FakeResponse::json(200, spaces_of(account_of(request)).dump());
             }));
    http_.on("POST", "/spaces/personal/adopt",
             guarded([this](const RecordedRequest& request) { return adopt_route(request); }));
    http_.on("POST", "/spaces/general",
             guarded([this](const RecordedRequest& request) { return general_route(request); }));
    http_.on("GET", "/spaces/capabilities", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 return FakeResponse::json(200, space_capabilities_.dump());
             }));
    // The routes of the channels interface that the fake answers only by script; without one a
    // request is answered as an unrouted one. The routes below, added later, win for their paths.
    const auto unrouted = [](const RecordedRequest&) {
        FakeResponse answer;
        answer.status = 404;
        answer.content_type = "text/plain";
        return answer;
    };
    // These catch-all routes let a script answer channel paths that have no built-in route, such
    // as a PATCH. They check the token only once a script matches; without a script, even a
    // request without a token gets the 404.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        http_.on(method, "/channels*", scripted_or(unrouted));
    http_.on("GET", "/circles/*", scripted_or(unrouted));
    http_.on("POST", "/channels/project", guarded(scripted_or([this](const RecordedRequest& request) {
                 const Json body = Json::parse(request.body, nullptr, false);
                 // A body that is no JSON object gives the empty uid, which gets the same 404 as
                 // an unknown project unless a channel was set for "".
                 const std::string uid = body.is_object() ? body.value("projectUid", "") : "";
                 std::lock_guard lock(mutex_);
                 auto found = project_channels_.find(uid);
                 if (found == project_channels_.end())
                     return FakeResponse::json(404, R"({"message":"no such project"})");
                 return FakeResponse::json(200, found->second.dump());
             })));
    http_.on("GET", "/channels", guarded(scripted_or([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 return FakeResponse::json(200, channel_list_.dump());
             })));
    http_.on("GET", "/channels/*", guarded(scripted_or([this](const RecordedRequest& request) {
                 // "/channels/c1/messages" gives the segments "channels", "c1" and "messages", so
                 // the id is at index 1. It is used undecoded, as the key that set_channel_page
                 // was given.
                 const std::vector<std::string> segments = split_path(request.path);
                 if (segments.size() == 3 && segments[2] == "context-refs")
                     return context_refs_route(request, segments[1]);
                 if (segments.size() != 3 || segments[2] != "messages")
                     return FakeResponse::json(404, R"({"message":"not found"})");
                 std::lock_guard lock(mutex_);
                 auto found = channel_pages_.find(segments[1]);
                 // A channel without a page is answered as an empty one, not as an error, so a
                 // test need only set the pages it cares about.
                 return FakeResponse::json(200, found == channel_pages_.end()
                                                    ? R"({"messages":[],"reactions":[]})"
                                                    : found->second.dump());
             })));
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        http_.on(method, "/publications/*",
                 guarded([this](const RecordedRequest& request) { return publications_route(request); }));
    }
    // Home projects.
    http_.on("PUT", "/channels/*", guarded(scripted_or([this](const RecordedRequest& request) {
                 const std::vector<std::string> segments = split_path(request.path);
                 if (segments.size() == 3 && segments[2] == "context-refs")
                     return context_refs_route(request, segments[1]);
                 // Only a title with a string value is stored here; a wrong body gets the same 404
                 // as an unknown path.
                 const Json body = Json::parse(request.body, nullptr, false);
                 if (segments.size() != 3 || segments[2] != "title" || !body.is_object() ||
                     !body.contains("title") || !body["title"].is_string())
                     return FakeResponse::json(404, R"({"message":"not found"})");
                 std::lock_guard lock(mutex_);
                 channel_titles_[segments[1]] = body["title"].get<std::string>();
                 return FakeResponse::json(200, "{}");
             })));
    http_.on("GET", "/project-agents/*",
             guarded([this](const RecordedRequest& request) { return project_agent_route(request); }));
    http_.on("DELETE", "/channels/project/*", guarded(scripted_or([this](const RecordedRequest& request) {
                 const std::string channel = split_path(request.path).back();
                 std::lock_guard lock(mutex_);
                 auto found = channel_delete_status_.find(channel);
                 // The deletion succeeds unless set_channel_delete_status chose a status for this
                 // channel. The body follows the status: 200 and 204 carry "{}", 409 carries a
                 // message. The channel list, pages and titles are left as they are.
                 const int status = found == channel_delete_status_.end() ? 200 : found->second;
                 return FakeResponse::json(status, status < 300 ? "{}" : R"({"message":"refused"})");
             })));
    // ---- myspace: the Composio tools the apps list and run ----
    http_.on("GET", "/composio/tools", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 return FakeResponse::json(200, Json{{"tools", composio_tools_}}.dump());
             }));
    // One answer serves whichever tool the path names; the tool and its arguments play no part in
    // it.
    http_.on("POST", "/composio/tools/*", guarded([this](const RecordedRequest&) {
                 std::lock_guard lock(mutex_);
                 return tool_run_answer_;
             }));
    // ---- end myspace ----
    git_ = std::make_unique<GitHost>(http_);
    git_->create_on_demand(true);
    add_team_routes();
    add_template_routes();
}

namespace {

// Whether the request's path (and, when the route names one, its query) is the route's: "{id}"
// stands for any one segment.
bool route_matches(const std::string& route, const RecordedRequest& request) {
    // A route without "?" accepts any query. One with it needs the same query text, order
    // included: "/channels/{id}/messages?limit=5" takes "/channels/c1/messages?limit=5" but not
    // the same path with "limit=5&after=2".
    const std::size_t question = route.find('?');
    const std::string path = route.substr(0, question);
    if (question != std::string::npos && request.query != route.substr(question + 1)) return false;
    const std::vector<std::string> wanted = split_path(path);
    const std::vector<std::string> got = split_path(request.path);
    if (wanted.size() != got.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] != "{id}" && wanted[i] != got[i]) return false;
    }
    return true;
}

}  // namespace

// Puts the scripts in front of a built-in handler. They are searched at each request, so a script
// added after the routes were registered still takes effect.
FakeHandler FakeCloud::scripted_or(FakeHandler fallback) {
    return [this, fallback = std::move(fallback)](const RecordedRequest& request) {
        // Worked out before the lock below, because authorised locks mutex_ itself. For the same
        // reason the fallback runs only after the inner block has released the lock.
        const bool allowed = authorised(request);
        {
            std::lock_guard lock(mutex_);
            // The latest script of a route wins, as a later route of the server does.
            for (auto it = channel_scripts_.rbegin(); it != channel_scripts_.rend(); ++it) {
                if (it->method != request.method || !route_matches(it->route, request)) continue;
                // Refused before the script advances, so a request with a bad token does not use
                // up an answer.
                if (!allowed) return unauthorised();
                // The last answer repeats once the script has run out: with two answers,
                // successive requests get indexes 0, 1, 1, 1. script_channels refuses an empty
                // list, which keeps size() - 1 from wrapping round.
                const std::size_t index = std::min(it->served, it->answers.size() - 1);
                ++it->served;
                return it->answers[index];
            }
        }
        return fallback(request);
    };
}

void FakeCloud::script_channels(const std::string& method, const std::string& route,
                                std::vector<FakeResponse> answers) {
    if (answers.empty()) throw std::invalid_argument("fake cloud: a script needs at least one answer");
    std::lock_guard lock(mutex_);
    // A script for the same method and route text is replaced and its count starts again at 0. The
    // new one goes to the end of the list, where the backward search of scripted_or finds it
    // first, ahead of older scripts whose patterns also fit.
    std::erase_if(channel_scripts_, [&](const ChannelScript& script) {
        return script.method == method && script.route == route;
    });
    channel_scripts_.push_back(ChannelScript{method, route, std::move(answers), 0});
}

// Lists the requests in the order in which the server recorded them, as method and target. The
// match is by prefix and does not depend on the answer, so refused requests are listed too.
std::vector<std::string> FakeCloud::channel_targets() const {
    std::vector<std::string> targets;
    for (const RecordedRequest& request : http_.requests()) {
        const std::string& path = request.path;
        if (path.rfind("/channels", 0) == 0 || path.rfind("/circles", 0) == 0 || path.rfind("//", 0) == 0)
            targets.push_back(request.method + " " + request.target);
    }
    return targets;
}

void FakeCloud::accept_tokens(std::set<std::string> tokens) {
    std::lock_guard lock(mutex_);
    tokens_ = std::move(tokens);
}

// Revokes the tokens that requests have carried so far; a token not yet used stays as acceptable
// as before. The set only grows, and since authorised looks at it first, a later accept_tokens
// does not bring a forgotten token back.
void FakeCloud::forget_tokens() {
    std::set<std::string> shown;
    for (const RecordedRequest& request : http_.requests()) {
        if (auto token = request.bearer()) shown.insert(*token);
    }
    std::lock_guard lock(mutex_);
    forgotten_.insert(shown.begin(), shown.end());
}

void FakeCloud::set_me(Json answer) {
    std::lock_guard lock(mutex_);
    me_ = std::move(answer);
}

void FakeCloud::set_orgs(std::vector<std::string> org_ids) {
    std::lock_guard lock(mutex_);
    orgs_ = std::move(org_ids);
}

void FakeCloud::set_org_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    org_name_ = std::move(name);
}

void FakeCloud::set_gate(Json answer) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(answer);
}

void FakeCloud::set_transcript(std::string text) {
    std::lock_guard lock(mutex_);
    transcript_ = std::move(text);
}

void FakeCloud::set_audit_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    audit_answer_ = FakeResponse::json(status, std::move(body));
}

std::vector<std::string> FakeCloud::audit_batches() const {
    std::lock_guard lock(mutex_);
    return audit_batches_;
}

void FakeCloud::set_spaces(Json spaces) {
    std::lock_guard lock(mutex_);
    spaces_ = std::move(spaces);
    // Drops the lists that accounts got of their own through adoption or creation, so that each
    // account reads the new shared list again.
    account_spaces_.clear();
}

// An account reads the shared list until its first write, when own_spaces gives it a copy. Reading
// alone creates no entry.
Json FakeCloud::spaces_of(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = account_spaces_.find(account);
    return found == account_spaces_.end() ? spaces_ : found->second;
}

void FakeCloud::set_space_capabilities(Json rows) {
    std::lock_guard lock(mutex_);
    space_capabilities_ = std::move(rows);
}

// The caller must hold mutex_, and keep it as long as it uses the reference, since set_spaces
// clears the map. The copy made here keeps one account's new Space out of the lists of the others.
Json& FakeCloud::own_spaces(const std::string& account) {
    auto found = account_spaces_.find(account);
    if (found == account_spaces_.end()) found = account_spaces_.emplace(account, spaces_).first;
    return found->second;
}

// Repeating an adoption changes nothing: an account that has a personal Space gets that record
// back, even when the request names another project. Otherwise the named project becomes the
// personal Space, at the front of the list.
FakeResponse FakeCloud::adopt_route(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("projectId") || !body["projectId"].is_string())
        return FakeResponse::json(400, R"({"message":"projectId required"})");
    std::lock_guard lock(mutex_);
    Json& spaces = own_spaces(account_of(request));
    if (const Json* personal = space_of_kind(spaces, "personal"))
        return FakeResponse::json(200, personal->dump());
    Json space = space_record(body["projectId"], "personal", body.value("name", "Personal"));
    spaces.insert(spaces.begin(), space);
    return FakeResponse::json(200, space.dump());
}

// Makes at most one general Space per account and returns the existing one unchanged. Unlike
// adoption, it picks the project id itself and needs no valid body: one that is no object gives
// the name "General".
FakeResponse FakeCloud::general_route(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    Json& spaces = own_spaces(account_of(request));
    if (const Json* general = space_of_kind(spaces, "general"))
        return FakeResponse::json(200, general->dump());
    const std::string name = body.is_object() ? body.value("name", "General") : "General";
    Json space = space_record(uuid::random_v4(), "general", name);
    // The general Space goes right after a leading personal one, else to the front: personal, team
    // becomes personal, general, team, while a list with only a team becomes general, team. The
    // test for an empty list must come before spaces[0].
    const bool personal_first = !spaces.empty() && spaces[0].value("kind", "") == "personal";
    spaces.insert(spaces.begin() + (personal_first ? 1 : 0), space);
    return FakeResponse::json(200, space.dump());
}

void FakeCloud::set_project_channel(const std::string& project_uid, Json channel) {
    std::lock_guard lock(mutex_);
    project_channels_[project_uid] = std::move(channel);
}

// Registered later than the constructor's route, this one replaces it: channels set with
// set_project_channel, scripts for this path and the token check no longer apply. Each request
// gets a channel with a new id in the given Space, and nothing is stored.
void FakeCloud::anchor_new_channels_in(const std::string& space_project_id) {
    http_.on("POST", "/channels/project", [space_project_id](const RecordedRequest& request) {
        const Json body = Json::parse(request.body);
        return FakeResponse::json(200, Json({{"id", uuid::random_v4()},
                                             {"projectUid", body["projectUid"]},
                                             {"title", body["name"]},
                                             {"spaceProjectId", space_project_id},
                                             {"seq", 0},
                                             {"unread", 0}})
                                           .dump());
    });
}

void FakeCloud::set_channel_list(nlohmann::json channels) {
    std::lock_guard lock(mutex_);
    channel_list_ = std::move(channels);
}

void FakeCloud::set_channel_page(const std::string& channel_id, Json page) {
    std::lock_guard lock(mutex_);
    channel_pages_[channel_id] = std::move(page);
}

// ---- Home projects ----

void FakeCloud::hold_project_request() {
    // The delay is copied under the lock and slept without it. Sleeping with mutex_ held would let
    // requests in one at a time, and the highest count would stay at 1. Callers must not hold
    // mutex_ either.
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        // The count rises before it is compared, so a request includes itself: if a second one
        // arrives while the first sleeps, the count goes 1, 2 and the maximum becomes 2. The
        // maximum does not fall when requests finish.
        project_requests_max_in_flight_ =
            std::max(project_requests_max_in_flight_, ++project_requests_in_flight_);
        delay = project_request_delay_;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    --project_requests_in_flight_;
}

FakeResponse FakeCloud::context_refs_route(const RecordedRequest& request, const std::string& channel_id) {
    // Must come before the lock, because it takes mutex_ itself and sleeps.
    hold_project_request();
    std::lock_guard lock(mutex_);
    if (request.method == "GET") {
        auto found = context_refs_.find(channel_id);
        return FakeResponse::json(200, found == context_refs_.end() ? "[]" : found->second.dump());
    }
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("refs") || !body["refs"].is_array())
        return FakeResponse::json(400, R"({"message":"refs required"})");
    // The new refs replace the old list whole; nothing is merged.
    context_refs_[channel_id] = body["refs"];
    return FakeResponse::json(200, R"({"ok":true})");
}

FakeResponse FakeCloud::project_agent_route(const RecordedRequest& request) {
    hold_project_request();
    // A request without projectUid looks up the empty uid. An unknown project is answered with a
    // default agent, so this route gives no 404.
    const std::string uid = parse_query(request.query)["projectUid"];
    std::lock_guard lock(mutex_);
    auto found = project_agents_.find(uid);
    return FakeResponse::json(
        200, found == project_agents_.end() ? R"({"name":"Agent","hasAvatar":false})" : found->second.dump());
}

void FakeCloud::set_project_agent(const std::string& project_uid, Json agent) {
    std::lock_guard lock(mutex_);
    project_agents_[project_uid] = std::move(agent);
}

void FakeCloud::set_context_refs(const std::string& channel_id, Json refs) {
    std::lock_guard lock(mutex_);
    context_refs_[channel_id] = std::move(refs);
}

Json FakeCloud::context_refs(const std::string& channel_id) const {
    std::lock_guard lock(mutex_);
    auto found = context_refs_.find(channel_id);
    return found == context_refs_.end() ? Json::array() : found->second;
}

void FakeCloud::set_project_request_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    project_request_delay_ = delay;
}

int FakeCloud::project_requests_max_in_flight() const {
    std::lock_guard lock(mutex_);
    return project_requests_max_in_flight_;
}

std::optional<std::string> FakeCloud::channel_title(const std::string& channel_id) const {
    std::lock_guard lock(mutex_);
    auto found = channel_titles_.find(channel_id);
    if (found == channel_titles_.end()) return std::nullopt;
    return found->second;
}

void FakeCloud::set_channel_delete_status(const std::string& channel_id, int status) {
    std::lock_guard lock(mutex_);
    channel_delete_status_[channel_id] = status;
}
// ---- myspace ----
void FakeCloud::set_composio_tools(Json tools) {
    std::lock_guard lock(mutex_);
    composio_tools_ = std::move(tools);
}

void FakeCloud::set_tool_run(FakeResponse answer) {
    std::lock_guard lock(mutex_);
    tool_run_answer_ = std::move(answer);
}
// ---- end myspace ----

std::vector<FakeCloud::Stored> FakeCloud::publications() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

Json FakeCloud::add_publication(const std::string& project_id, const std::string& kind,
                                const std::string& source_path) {
    std::lock_guard lock(mutex_);
    // The number is used once and not given again after a deletion, so ids and slugs stay unique
    // within this cloud.
    int number = next_id_++;
    std::string slug = "page-" + std::to_string(number);
    Json record = {{"id", "pub-" + std::to_string(number)},
                   {"slug", slug},
                   {"updatedAt", "2025-01-0" + std::to_string(1 + number % 9) + "T10:00:00Z"},
                   {"url", "https://pages.tavlin.invalid/" + slug}};
    stored_.push_back(Stored{project_id, kind, source_path, "", record});
    return record;
}

bool FakeCloud::authorised(const RecordedRequest& request) const {
    auto token = request.bearer();
    if (!token) return false;
    std::lock_guard lock(mutex_);
    // Forgotten tokens are checked first, so they are refused even when tokens_ is empty. An empty
    // tokens_ means that any other bearer token will do, not that none will.
    if (forgotten_.contains(*token)) return false;
    return tokens_.empty() || tokens_.contains(*token);
}

// Serves four requests: PUT on a project stores a page, GET finds one by kind and path, GET on
// "pages" lists them, and DELETE removes one by id. Other shapes get 404.
FakeResponse FakeCloud::publications_route(const RecordedRequest& request) {
    std::vector<std::string> segments = split_path(request.path);
    // segments[0] is "publications".
    if (segments.size() < 2 || segments[1].empty())
        return FakeResponse::json(404, R"({"message":"not found"})");
    // Decoded only after the split, so a project id sent as "a%2Fb" is one segment and becomes
    // "a/b".
    std::string project = percent::decode(segments[1]);

    if (request.method == "PUT" && segments.size() == 2) {
        std::string kind = request.header("x-publication-kind").value_or("");
        std::string source = request.header("x-publication-path").value_or("");
        Json record;
        {
            std::lock_guard lock(mutex_);
            for (auto& stored : stored_) {
                // Project, kind and source path together identify a page. Storing it again
                // replaces the HTML and keeps the id, slug and address, so links to it hold.
                if (stored.project_id == project && stored.kind == kind && stored.source_path == source) {
                    stored.html = request.body;
                    // Later than the January dates that add_publication gives, so a page stored
                    // again has a newer time than when it was created.
                    stored.publication["updatedAt"] = "2025-02-01T12:00:00Z";
                    return FakeResponse::json(200, stored.publication.dump());
                }
            }
        }
        // add_publication locks mutex_ itself, which is why the search above sits in a block of
        // its own that has released the lock by now.
        record = add_publication(project, kind, source);
        std::lock_guard lock(mutex_);
        stored_.back().html = request.body;
        return FakeResponse::json(200, record.dump());
    }
    if (request.method == "GET" && segments.size() == 2) {
        auto query = parse_query(request.query);
        std::lock_guard lock(mutex_);
        for (const auto& stored : stored_) {
            // A parameter missing from the query reads as empty, just as a header missing from the
            // PUT is stored as empty. No match is a 200 with a null publication, not a 404.
            if (stored.project_id == project && stored.kind == query["kind"] &&
                stored.source_path == query["path"]) {
                return FakeResponse::json(200, Json{{"publication", stored.publication}}.dump());
            }
        }
        return FakeResponse::json(200, R"({"publication":null})");
    }
    if (request.method == "GET" && segments.size() == 3 && segments[2] == "pages") {
        std::lock_guard lock(mutex_);
        Json list = Json::array();
        for (const auto& stored : stored_) {
            if (stored.project_id != project) continue;
            list.push_back({{"kind", stored.kind},
                            {"sourcePath", stored.source_path},
                            {"slug", stored.publication["slug"]},
                            {"url", stored.publication["url"]}});
        }
        return FakeResponse::json(200, Json{{"publications", list}}.dump());
    }
    if (request.method == "DELETE" && segments.size() == 3) {
        std::string id = percent::decode(segments[2]);
        std::lock_guard lock(mutex_);
        std::size_t before = stored_.size();
        std::erase_if(stored_, [&](const Stored& stored) {
            // Both must match, so an id that belongs to another project is left alone. The
            // unchanged size then gives the 404, as does deleting the same page twice.
            return stored.project_id == project && stored.publication["id"] == id;
        });
        if (stored_.size() == before)
            return FakeResponse::json(404, R"({"message":"publication not found"})");
        return FakeResponse::json(200, R"({"ok":true})");
    }
    return FakeResponse::json(404, R"({"message":"not found"})");
}

}  // namespace pelko::test

// ---- tokens, the signed-in world and the fake clock -----------------------------

namespace pelko::test {

namespace {

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The subject is the same in each token made here, so they stand for one account with one list of
// Spaces; the session id and expiry are what tell them apart. exp is in seconds since the Unix
// epoch.
std::string make_token(std::int64_t exp, const std::optional<std::string>& org_id,
                       const std::string& session_id) {
    nlohmann::json claims = {{"sub", "user_1"}, {"sid", session_id}, {"exp", exp}};
    if (org_id) claims["org_id"] = *org_id;
    return make_access_token(claims);
}

// Valid for an hour from now. The tag becomes the session id, so two tokens made in the same
// second can still carry different claims.
std::string fresh_token(const std::string& tag, const std::optional<std::string>& org_id) {
    return make_token(unix_seconds() + 3600, org_id, tag);
}

std::string expired_token(const std::string& tag, const std::optional<std::string>& org_id) {
    return make_token(unix_seconds() - 3600, org_id, tag);
}

// Sets the variables before a test runs any code that reads them: the data, state, config and
// session paths lie under one temporary home, and both service addresses lead to the local fakes.
// env_ holds the settings for the life of this object.
CloudWorld::CloudWorld() : home_(temp_dir("cloud")) {
    auto set = [&](const char* name, const std::string& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    };
    set("HOME", home_.string());
    set("XDG_DATA_HOME", (home_ / "data").string());
    set("XDG_STATE_HOME", (home_ / "state").string());
    set("XDG_CONFIG_HOME", (home_ / "config").string());
    set("PELKO_UNSAFE_ENV", "1");
    set("PELKO_SESSION_STORE", "file:" + (home_ / "sessions" / "session.json").string());
    set("CLOUD_URL", cloud.base_url());
    set("WORKOS_API_URL", identity.base_url());
    env_.push_back(std::make_unique<ScopedEnv>("WORKOS_CLIENT_ID", nullptr));

    identity.on("POST", "/user_management/authenticate", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        // A granted token is not used up: the same one is handed out at each refresh until the
        // test sets another. With none set, the refresh fails as an ended session does.
        if (!next_token_) {
            return FakeResponse::json(
                400, R"({"error":"invalid_grant","error_description":"Session has ended."})");
        }
        nlohmann::json answer = {{"access_token", *next_token_},
                                 {"refresh_token", "refresh-next"},
                                 {"user",
                                  {{"id", next_user_},
                                   {"email", next_user_ + "@example.test"},
                                   {"first_name", "Ada"},
                                   {"last_name", nullptr}}}};
        return FakeResponse::json(200, answer.dump());
    });
}

CloudWorld::~CloudWorld() {
    // Both servers stop before the members are destroyed, since their handlers use this object's
    // mutex and token fields.
    cloud.http().stop();
    identity.stop();
}

std::filesystem::path CloudWorld::app_data() const { return home_ / "data" / "ai.pelko.desktop"; }

void CloudWorld::sign_in(const std::string& access_token, const std::optional<std::string>& org_id,
                         const std::string& user_id) {
    auth::Session session{access_token, "refresh-1",
                          auth::WorkosUser{user_id, user_id + "@example.test", "Ada", {}}};
    // Saved before the active organisation changes, so the pointer does not name an organisation
    // whose session is still missing.
    auth::session_store_for(org_id)->save(session);
    if (org_id) {
        auth::set_active_org_id(*org_id);
    } else {
        std::error_code ignored;
        // Without an organisation the pointer must go, or one left by an earlier sign-in would
        // stay active. The error code keeps a missing file from throwing.
        std::filesystem::remove(auth::active_org_pointer_path(), ignored);
    }
}

void CloudWorld::sign_out() {
    // Removing what is not there does not throw, so a test may sign out twice or without having
    // signed in.
    std::error_code ignored;
    std::filesystem::remove_all(home_ / "sessions", ignored);
    std::filesystem::remove(auth::active_org_pointer_path(), ignored);
}

void CloudWorld::set_refreshed_token(const std::string& access_token, const std::string& user_id) {
    // Token and user change under one lock, so a refresh on the server's thread cannot pair a new
    // token with the old user.
    std::lock_guard lock(mutex_);
    next_token_ = access_token;
    next_user_ = user_id;
}

void CloudWorld::refuse_refresh() {
    std::lock_guard lock(mutex_);
    // Refreshes fail with 400 from here on, until set_refreshed_token gives a token again.
    next_token_.reset();
}

std::size_t CloudWorld::refresh_grants() const {
    return identity.count("POST", "/user_management/authenticate");
}

// Shared by the feed, its route and the streams still open. Frames are only added, not removed,
// since each connection reads them from its own position.
struct RepoEventFeed::State {
    mutable std::mutex mutex;
    std::vector<std::string> frames;
    std::size_t connections = 0;
    bool closed = false;
};

RepoEventFeed::RepoEventFeed(FakeHttp& http) : state_(std::make_shared<State>()) {
    // Holds the shared state and not the feed itself, because the route stays on the server after
    // the feed is destroyed.
    http.on("GET", "/git/events", [state = state_](const RecordedRequest&) {
        {
            std::lock_guard guard(state->mutex);
            ++state->connections;
        }
        FakeResponse response;
        response.content_type = "text/event-stream";
        response.chunk_delay = std::chrono::milliseconds(100);
        // The position belongs to one connection and starts at 0, so a client that connects late
        // still gets the earlier frames. It is shared so that copies of the stream function
        // advance the same position.
        auto sent = std::make_shared<std::size_t>(0);
        response.stream = [state, sent]() -> std::optional<std::string> {
            std::lock_guard guard(state->mutex);
            // Checked before the frames, so closing ends the stream even when some are unsent.
            // While the feed is open and nothing waits, the stream sends a line that starts with a
            // colon, which event stream clients ignore.
            if (state->closed) return std::nullopt;
            if (*sent < state->frames.size()) return state->frames[(*sent)++];
            return std::string(": keep-alive\n\n");
        };
        return response;
    });
}

RepoEventFeed::~RepoEventFeed() {
    std::lock_guard guard(state_->mutex);
    // Open streams end when they are next asked for a chunk, and a connection made later gets no
    // frames.
    state_->closed = true;
}

void RepoEventFeed::announce(const std::string& project_id) {
    std::lock_guard guard(state_->mutex);
    // The id goes into the JSON as it is, so it must hold no quote, backslash or line break. The
    // blank line at the end completes the event; without it a client would go on waiting for more
    // fields.
    state_->frames.push_back("event: repo\ndata: {\"projectId\":\"" + project_id + "\"}\n\n");
}

std::size_t RepoEventFeed::connections() const {
    std::lock_guard guard(state_->mutex);
    return state_->connections;
}

}  // namespace pelko::test
