#include "team/members.hpp"

#include "team/team.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pelko::team {

std::string default_member_status() { return "active"; }

Member Member::from_json(const nlohmann::json& value) {
    const json::ObjectReader record(value, "Member");
    Member member;
    member.workos_user_id = record.optional<std::string>("workos_user_id");
    member.name = record.optional<std::string>("name");
    member.email = record.optional<std::string>("email");
    member.role = record.field<std::string>("role");
    // Present but null is a fault of the answer, not a missing status.
    if (const json::Json* status = record.find("status")) member.status = json::read<std::string>(*status);
    member.invitation_id = record.optional<std::string>("invitation_id");
    member.expires_at = record.optional<std::string>("expires_at");
    return member;
}

nlohmann::ordered_json Member::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["workos_user_id"] = json::or_null(workos_user_id);
    out["name"] = json::or_null(name);
    out["email"] = json::or_null(email);
    out["role"] = role;
    out["status"] = status;
    out["invitation_id"] = json::or_null(invitation_id);
    out["expires_at"] = json::or_null(expires_at);
    return out;
}

std::vector<Member> list_members() {
    const std::string text = cloud_call_text("GET", "/organizations/members", std::nullopt);
    try {
        return json::records_of<Member>(json::parse_strict(text));
    } catch (const std::exception& e) {
        // A list that does not read is a failure of the answer, not a refusal.
        throw Error("error decoding response body", {e.what()}, Error::Origin::Json);
    }
}

}  // namespace pelko::team
