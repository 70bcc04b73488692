// The organisation interface of the fake cloud: members and invitations, the user's
// organisations, profile, teams, pictures and attachments.

#include <algorithm>
#include <cctype>

#include "support/fake_cloud.hpp"
#include "util/percent.hpp"

namespace pelko::test {

using Json = nlohmann::json;

// One mutex guards every field. Route handlers run with it already held, while the public setters
// and getters of FakeCloud take it themselves. A handler that called one of those would lock the
// same std::mutex twice on one thread, so handlers work on this struct directly.
struct FakeCloud::TeamState {
    mutable std::mutex mutex;
    Json members = Json::array();
    Json my_invitations = Json::array();
    Json my_organizations = Json::array();
    Json profile = Json::object();
    std::map<std::string, Json> cards;
    Json teams = Json::array();
    // Keyed by team id. A team without members has an empty array here, which keeps it apart from
    // an unknown id, answered with 404.
    std::map<std::string, Json> team_members;
    // One map for three sorts of key: "me" for the user's own picture, and a user id or an email
    // for pictures asked for under /users/.
    std::map<std::string, StoredFile> avatars;
    std::map<std::string, StoredFile> attachments;
    int serial = 0;

    // All prefixes share one counter, so an invitation followed by a team gives "inv_1" and
    // "team_2". The caller must hold the mutex.
    std::string next(const std::string& prefix) { return prefix + std::to_string(++serial); }
};

// Starts at index 1 to skip the leading slash, so "/teams/team_1/members" gives "teams", "team_1"
// and "members". A trailing slash adds an empty last segment and an empty path gives no segments,
// so callers check the size before they index.
std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        // Decoding comes after the split, so an encoded slash inside an id stays part of that
        // segment instead of starting a new one.
        segments.push_back(percent::decode(path.substr(start, slash - start)));
        start = slash + 1;
    }
    return segments;
}

namespace {

FakeResponse not_found() { return FakeResponse::json(404, R"({"message":"not found"})"); }

FakeResponse ok(const Json& value) { return FakeResponse::json(200, value.dump()); }

// The body's text field, or nothing when the body is not an object holding one.
std::optional<std::string> body_text(const RecordedRequest& request, const char* key) {
    // With exceptions turned off, malformed text parses to a discarded value. That is no object,
    // so it ends as nullopt like a missing field.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
}

FakeResponse bad_request(const char* key) {
    return FakeResponse::json(400, Json{{"message", std::string(key) + " required"}}.dump());
}

// Serves attachments as well as avatars: the stored bytes go out unchanged under the content type
// they were stored with.
FakeResponse picture(const FakeCloud::StoredFile& file) {
    FakeResponse response;
    response.status = 200;
    response.body = file.bytes;
    response.content_type = file.content_type;
    return response;
}

// The entry of `list` whose `key` is `value`.
Json::iterator find_by(Json& list, const char* key, const std::string& value) {
    // Gives the first match, or end() when there is none. The is_object test has to come first
    // because value() throws on anything but an object. An entry without the key reads as an empty
    // string.
    return std::find_if(list.begin(), list.end(), [&](const Json& entry) {
        return entry.is_object() && entry.value(key, "") == value;
    });
}

}  // namespace

// Creates the state that the setters and getters below dereference, so it has to run before any of
// them. The handlers capture this, so the FakeCloud must outlive the serving of its routes.
void FakeCloud::add_team_routes() {
    team_ = std::make_shared<TeamState>();
    auto route = [this](const std::string& method, const std::string& path,
                        std::function<FakeResponse(TeamState&, const RecordedRequest&)> answer) {
        http_.on(method, path, [this, answer](const RecordedRequest& request) {
            // Checked before the lock, so a refused request neither waits for the state nor
            // changes it.
            if (!authorised(request)) return FakeResponse::json(401, R"({"message":"unauthorized"})");
            // Held for the whole answer, so a lookup and the change that follows it cannot
            // interleave with another request or with a test's setter.
            std::lock_guard lock(team_->mutex);
            return answer(*team_, request);
        });
    };

    route("GET", "/organizations/members",
          [](TeamState& state, const RecordedRequest&) { return ok(state.members); });
    route("POST", "/organizations/invitations", [](TeamState& state, const RecordedRequest& request) {
        const std::optional<std::string> email = body_text(request, "email");
        if (!email) return bad_request("email");
        // An invitation is a row in the member list itself, told apart by its status, so GET
        // /organizations/members shows it at once. Inviting the same email twice makes two rows
        // with different invitation ids.
        state.members.push_back({{"email", *email},
                                 {"role", "member"},
                                 {"status", "invited"},
                                 {"invitation_id", state.next("inv_")},
                                 {"expires_at", "2031-01-01T00:00:00Z"}});
        return ok(Json::object());
    });
    route("POST", "/organizations/invitations/*", [](TeamState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        // The wildcard leaves the shape of the path to the handler.
        // "/organizations/invitations/inv_1/resend" has four segments with the id at index 2, and
        // the size test must come before segments[3] is read.
        if (segments.size() != 4 || segments[3] != "resend") return not_found();
        auto found = find_by(state.members, "invitation_id", segments[2]);
        if (found == state.members.end()) return not_found();
        // Resending changes nothing in the state; the answer only names the invited email.
        return ok({{"email", found->value("email", "")}});
    });
    route("DELETE", "/organizations/invitations/*", [](TeamState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        if (segments.size() != 3) return not_found();
        auto found = find_by(state.members, "invitation_id", segments[2]);
        if (found == state.members.end()) return not_found();
        // The row leaves the member list, so a later resend or delete with the same id gets 404.
        state.members.erase(found);
        return ok(Json::object());
    });

    route("GET", "/me/invitations",
          [](TeamState& state, const RecordedRequest&) { return ok(state.my_invitations); });
    route("POST", "/me/invitations/*", [](TeamState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        if (segments.size() != 4 || segments[3] != "accept") return not_found();
        auto found = find_by(state.my_invitations, "id", segments[2]);
        if (found == state.my_invitations.end()) return not_found();
        // Copied out before the erase below, which invalidates found, because the answer still
        // needs the id.
        const std::string org_id = found->value("organizationId", "");
        state.my_organizations.push_back({{"id", org_id}, {"name", found->value("organizationName", "")}});
        state.my_invitations.erase(found);
        return ok({{"id", org_id}});
    });
    route("GET", "/me/organizations",
          [](TeamState& state, const RecordedRequest&) { return ok(state.my_organizations); });
    route("POST", "/organizations/personal", [](TeamState& state, const RecordedRequest& request) {
        const std::optional<std::string> name = body_text(request, "name");
        // The email has to be present but is not kept. Only the id and the name go into the list
        // of organisations.
        if (!name || !body_text(request, "email")) return bad_request("name and email");
        const std::string id = state.next("org_personal_");
        state.my_organizations.push_back({{"id", id}, {"name", *name}});
        return ok({{"id", id}});
    });
    route("POST", "/organizations/rename", [](TeamState&, const RecordedRequest& request) {
        const std::optional<std::string> name = body_text(request, "name");
        if (!name) return bad_request("name");
        // Echoes the name without touching my_organizations, so GET /me/organizations still gives
        // the names stored there.
        return ok({{"name", *name}});
    });

    route("GET", "/me/profile", [](TeamState& state, const RecordedRequest&) { return ok(state.profile); });
    route("PATCH", "/me/profile", [](TeamState& state, const RecordedRequest& request) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object()) return bad_request("profile");
        // Merges at the top level only: {"a":1,"b":2} patched with {"b":3} becomes {"a":1,"b":3}.
        // A nested object is replaced whole, and a null is stored as null rather than removing its
        // key.
        for (auto it = body.begin(); it != body.end(); ++it) state.profile[it.key()] = it.value();
        return ok(state.profile);
    });
    // Answers three shapes of path: /users/ID/profile from cards, and /users/ID/avatar and
    // /users/by-email/EMAIL/avatar from avatars.
    route("GET", "/users/*", [](TeamState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        if (segments.size() == 3 && segments[2] == "profile") {
            auto found = state.cards.find(segments[1]);
            return found == state.cards.end() ? not_found() : ok(found->second);
        }
        const bool by_id = segments.size() == 3 && segments[2] == "avatar";
        const bool by_email = segments.size() == 4 && segments[1] == "by-email" && segments[3] == "avatar";
        if (!by_id && !by_email) return not_found();
        // The id is segment 1 in the three-part form; the email is segment 2 in the four-part
        // form.
        auto found = state.avatars.find(segments[by_id ? 1 : 2]);
        return found == state.avatars.end() ? not_found() : picture(found->second);
    });
    route("POST", "/me/name", [](TeamState&, const RecordedRequest& request) {
        const std::optional<std::string> name = body_text(request, "name");
        if (!name) return bad_request("name");
        return ok({{"name", *name}});
    });

    route("GET", "/teams", [](TeamState& state, const RecordedRequest&) { return ok(state.teams); });
    route("POST", "/teams", [](TeamState& state, const RecordedRequest& request) {
        const std::optional<std::string> name = body_text(request, "name");
        if (!name) return bad_request("name");
        // "Field Ops" becomes "field-ops". Teams with the same name share a slug and differ only
        // by id.
        std::string slug;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold for bytes outside ASCII.
        for (const char c : *name)
            slug += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Json team = {{"id", state.next("team_")}, {"name", *name}, {"slug", slug}, {"my_role", "owner"}};
        state.teams.push_back(team);
        // Registers the id with an empty list; without it the members route would answer 404 for
        // the new team.
        state.team_members[team["id"]] = Json::array();
        return ok(team);
    });
    // One handler for three methods, chosen by method and number of segments. The last return
    // catches combinations such as a DELETE that names no user.
    const auto team_members_route = [](TeamState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        if (segments.size() < 3 || segments[2] != "members") return not_found();
        auto team = state.team_members.find(segments[1]);
        if (team == state.team_members.end()) return not_found();
        Json& members = team->second;
        if (request.method == "GET" && segments.size() == 3) return ok(members);
        if (request.method == "POST" && segments.size() == 3) {
            const std::optional<std::string> email = body_text(request, "email");
            if (!email) return bad_request("email");
            // The user id made up here is what DELETE expects as its fourth segment, as in
            // "/teams/team_1/members/user_2".
            members.push_back(
                {{"workos_user_id", state.next("user_")}, {"email", *email}, {"role", "member"}});
            return ok(Json::object());
        }
        if (request.method == "DELETE" && segments.size() == 4) {
            auto found = find_by(members, "workos_user_id", segments[3]);
            if (found == members.end()) return not_found();
            members.erase(found);
            return ok(Json::object());
        }
        return not_found();
    };
    for (const char* method : {"GET", "POST", "DELETE"}) route(method, "/teams/*", team_members_route);

    route("POST", "/me/avatar", [](TeamState& state, const RecordedRequest& request) {
        // The raw body is the picture, and a new upload replaces the last one. Tests read it back
        // with avatar("me").
        state.avatars["me"] = {request.body, request.header("Content-Type").value_or("")};
        FakeResponse response;
        response.status = 200;
        return response;
    });
    route("DELETE", "/me/avatar", [](TeamState& state, const RecordedRequest&) {
        // Erasing a missing key does nothing, so deleting twice also answers 200.
        state.avatars.erase("me");
        return ok(Json::object());
    });
    route("POST", "/attachments", [](TeamState& state, const RecordedRequest& request) {
        const std::string id = state.next("att_");
        // The type comes from a header of its own, not from the request's Content-Type, and is
        // what a later GET sends back.
        state.attachments[id] = {request.body, request.header("x-attachment-content-type").value_or("")};
        return FakeResponse::json(201, Json{{"id", id}}.dump());
    });
    route("GET", "/attachments/*", [](TeamState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        if (segments.size() != 2) return not_found();
        auto found = state.attachments.find(segments[1]);
        return found == state.attachments.end() ? not_found() : picture(found->second);
    });
}

// Replaces the whole list, including rows that invitations have added.
void FakeCloud::set_members(Json members) {
    std::lock_guard lock(team_->mutex);
    team_->members = std::move(members);
}

// Like the other getters, returns a copy made under the lock, so the caller can inspect it while
// requests go on changing the state.
Json FakeCloud::members() const {
    std::lock_guard lock(team_->mutex);
    return team_->members;
}

// Accepting an invitation finds its entry by "id" and reads "organizationId" and
// "organizationName", so these should be strings.
void FakeCloud::set_my_invitations(Json invitations) {
    std::lock_guard lock(team_->mutex);
    team_->my_invitations = std::move(invitations);
}

void FakeCloud::set_my_organizations(Json organizations) {
    std::lock_guard lock(team_->mutex);
    team_->my_organizations = std::move(organizations);
}

Json FakeCloud::my_organizations() const {
    std::lock_guard lock(team_->mutex);
    return team_->my_organizations;
}

// Should be an object, because PATCH /me/profile assigns into it by key.
void FakeCloud::set_profile(Json profile) {
    std::lock_guard lock(team_->mutex);
    team_->profile = std::move(profile);
}

Json FakeCloud::profile() const {
    std::lock_guard lock(team_->mutex);
    return team_->profile;
}

void FakeCloud::set_card_profile(const std::string& workos_user_id, Json card) {
    std::lock_guard lock(team_->mutex);
    team_->cards[workos_user_id] = std::move(card);
}

Json FakeCloud::teams() const {
    std::lock_guard lock(team_->mutex);
    return team_->teams;
}

// An unknown team gives an empty array, just like a team without members; teams() tells the two
// apart.
Json FakeCloud::team_members(const std::string& team_id) const {
    std::lock_guard lock(team_->mutex);
    auto found = team_->team_members.find(team_id);
    return found == team_->team_members.end() ? Json::array() : found->second;
}

// The key must be in decoded form, since the route looks it up after decoding the path.
void FakeCloud::put_avatar(const std::string& key, StoredFile picture) {
    std::lock_guard lock(team_->mutex);
    team_->avatars[key] = std::move(picture);
}

std::optional<FakeCloud::StoredFile> FakeCloud::avatar(const std::string& key) const {
    std::lock_guard lock(team_->mutex);
    auto found = team_->avatars.find(key);
    if (found == team_->avatars.end()) return std::nullopt;
    return found->second;
}

// Uploads take ids such as "att_1" from the shared counter, so a file put under an id of that form
// can be overwritten by a later upload.
void FakeCloud::put_attachment(const std::string& id, StoredFile file) {
    std::lock_guard lock(team_->mutex);
    team_->attachments[id] = std::move(file);
}

std::optional<FakeCloud::StoredFile> FakeCloud::attachment(const std::string& id) const {
    std::lock_guard lock(team_->mutex);
    auto found = team_->attachments.find(id);
    if (found == team_->attachments.end()) return std::nullopt;
    return found->second;
}

}  // namespace pelko::test
