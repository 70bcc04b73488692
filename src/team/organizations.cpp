#include "team/organizations.hpp"

#include "identity/auth.hpp"
#include "team/team.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::team {

namespace {

std::string trimmed(const std::string& text) { return std::string(unicode::trim_white_space(text)); }

std::string invitation_path(const std::string& invitation_id) {
    return "/organizations/invitations/" + enc_segment(trimmed(invitation_id));
}

void warn(const std::string& line) { log::to_stderr("warning: " + line); }

// The id of the organisation that an accept or a create answers.
std::string answered_org_id(std::string_view path, const std::optional<nlohmann::json>& body) {
    return cloud_call("POST", path, body, [](const json::Json& value) {
        return json::ObjectReader(value, "Resp").field<std::string>("id");
    });
}

// The stored session of an organisation; none when nothing is stored or the store cannot be
// read, both of which only mean that there is nothing to carry over.
std::optional<auth::Session> stored_session(const std::optional<std::string>& org_id) {
    try {
        return auth::session_store_for(org_id)->load();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The organisation id becomes a session store's name and the pointer's content, so an id that
// those could not hold safely is answered but moves nothing.
bool usable_org_id(const std::string& org_id) {
    if (auth::valid_org_id(org_id)) return true;
    warn("the cloud answered the organization id " + json::debug_quote(org_id) +
         ", which cannot name a session; the sign-in stays where it was");
    return false;
}

// Saves a session scoped to `org_id` (from the given session's refresh token) into that
// organisation's store; false, after a warning, when the identity provider or the save failed.
bool scope_session_to(const auth::Session& session, const std::string& org_id, std::string_view step) {
    try {
        auto store = auth::session_store_for(org_id);
        auth::authenticate_with_organization(auth::workos_client_id(), session.refresh_token, org_id, *store);
        return true;
    } catch (const std::exception& e) {
        warn("post-" + std::string(step) + " organization scoping failed: " + full_message(e));
        return false;
    }
}

// Points the active organisation at `org_id`; false, after a warning, when it cannot be written.
bool pin(const std::string& org_id, std::string_view what) {
    try {
        auth::set_active_org_id(org_id);
        return true;
    } catch (const std::exception& e) {
        warn("could not pin the " + std::string(what) + " org: " + full_message(e));
        return false;
    }
}

}  // namespace

void invite_member(const std::string& email) {
    cloud_call_value("POST", "/organizations/invitations", nlohmann::json{{"email", trimmed(email)}});
}

std::string resend_invitation(const std::string& invitation_id) {
    const std::string path = invitation_path(invitation_id) + "/resend";
    return cloud_call("POST", path, std::nullopt, [](const json::Json& value) {
        return json::ObjectReader(value, "Resent").field<std::string>("email");
    });
}

void cancel_invitation(const std::string& invitation_id) {
    cloud_call_value("DELETE", invitation_path(invitation_id), std::nullopt);
}

std::vector<PendingInvitation> list_pending_invitations() {
    return cloud_call("GET", "/me/invitations", std::nullopt,
                      [](const json::Json& value) { return json::records_of<PendingInvitation>(value); });
}

std::string accept_invitation(const std::string& invitation_id) {
    const std::string path = "/me/invitations/" + enc_segment(trimmed(invitation_id)) + "/accept";
    const std::string accepted = answered_org_id(path, std::nullopt);
    if (!usable_org_id(accepted)) return accepted;
    const std::optional<auth::Session> session = stored_session(auth::active_org_id());
    if (!session) return accepted;
    if (scope_session_to(*session, accepted, "accept")) pin(accepted, "accepted");
    return accepted;
}

std::vector<OrgOption> list_my_organizations() {
    const std::optional<std::string> claimed = auth::session_workos_org_id();
    return cloud_call("GET", "/me/organizations", std::nullopt, [&](const json::Json& value) {
        if (!value.is_array()) json::invalid_type(value, "a sequence");
        std::vector<OrgOption> options;
        for (const json::Json& item : value) {
            const json::ObjectReader record(item, "OrgRef");
            OrgOption option;
            option.id = record.field<std::string>("id");
            option.name = record.field<std::string>("name");
            option.active = claimed && *claimed == option.id;
            options.push_back(std::move(option));
        }
        return options;
    });
}

std::string create_personal_organization(const std::string& name) {
    const std::optional<auth::Session> before = stored_session(auth::active_org_id());
    const nlohmann::json body = {{"name", trimmed(name)}, {"email", before ? before->user.email : ""}};
    const std::string created = answered_org_id("/organizations/personal", body);
    if (!usable_org_id(created)) return created;

    const std::optional<std::string> previous = auth::active_org_id();
    const std::optional<auth::Session> session = stored_session(previous);
    if (!session || !scope_session_to(*session, created, "create")) return created;
    // The pointer moves first: were the previous store cleared and the pointer write then to
    // fail, the user would be signed out of the organisation that is still the active one.
    if (!pin(created, "new")) return created;
    if (previous != created) {
        try {
            auth::session_store_for(previous)->clear();
        } catch (const std::exception&) {
            // A store left behind is only a session nobody points at.
        }
    }
    return created;
}

std::string rename_organization(const std::string& name) {
    const nlohmann::json body = {{"name", trimmed(name)}};
    return cloud_call("POST", "/organizations/rename", body, [](const json::Json& value) {
        return json::ObjectReader(value, "Renamed").field<std::string>("name");
    });
}

}  // namespace pelko::team
