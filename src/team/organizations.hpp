#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

// The active organisation's invitations, and the signed-in user's own view of organisations:
// the invitations addressed to them, the
// organisations they belong to, creating a personal one and renaming the active one. Accepting
// and creating move the stored sign-in to the new organisation.
namespace pelko::team {

// POST "/organizations/invitations" with the trimmed e-mail.
void invite_member(const std::string& email);
// POST "/organizations/invitations/{id}/resend" with the id trimmed; gives the e-mail the
// invitation went to again.
std::string resend_invitation(const std::string& invitation_id);
// DELETE "/organizations/invitations/{id}" with the id trimmed.
void cancel_invitation(const std::string& invitation_id);

// An invitation addressed to the signed-in user.
struct PendingInvitation {
    std::string id;
    std::string organization_id;
    std::string organization_name;
    std::optional<std::string> expires_at;

    static constexpr std::string_view NAME = "PendingInvitation";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &PendingInvitation::id),
        record::field("organizationId", &PendingInvitation::organization_id),
        record::field("organizationName", &PendingInvitation::organization_name),
        record::field("expiresAt", &PendingInvitation::expires_at),
    };
    static PendingInvitation from_json(const json::Json& value) {
        return record::read<PendingInvitation>(value);
    }
    // id, organizationId, organizationName, expiresAt (null when none), in this order.
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One of the user's organisations, with whether it is the one the stored token is scoped to.
struct OrgOption {
    std::string id;
    std::string name;
    bool active = false;

    static constexpr std::string_view NAME = "OrgOption";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &OrgOption::id),
        record::field("name", &OrgOption::name),
        record::field("active", &OrgOption::active),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// GET "/me/invitations", in the cloud's order.
std::vector<PendingInvitation> list_pending_invitations();

// POST "/me/invitations/{id}/accept" with the id trimmed. After the cloud accepted, the stored
// sign-in is scoped to the accepted organisation and that organisation made active; a failure of
// that step is a "warning: " line on standard error, never the call's failure. Gives the
// accepted organisation's id.
std::string accept_invitation(const std::string& invitation_id);

// GET "/me/organizations", each marked active when its id is the "org_id" claim of the active
// organisation's stored access token. A session store that cannot be read fails before any
// request.
std::vector<OrgOption> list_my_organizations();

// POST "/organizations/personal" with the trimmed name and the stored user's e-mail (empty
// without a session). After the cloud created it, the sign-in moves to the new organisation as
// accept_invitation's does, and the previously active organisation's store is cleared once the
// pointer names the new one. Gives the new organisation's id.
std::string create_personal_organization(const std::string& name);

// POST "/organizations/rename" with the trimmed name; gives the name the cloud answers.
std::string rename_organization(const std::string& name);

}  // namespace pelko::team
