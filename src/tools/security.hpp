#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The organisation's security settings for agents.
namespace pelko::security {

// Whether members pick their agents' access, or the organisation fixes it.
enum class Posture { MembersChoose, FullAccess, Sandboxed };
// Whether a member may approve an agent's request beyond the posture.
enum class Escalation { MembersCanApprove, Locked };

// The organisation's security policy, as the cloud's account answer carries it in its
// member "policy".
struct OrgPolicy {
    Posture posture = Posture::MembersChoose;               // "members_choose", "full_access" or "sandboxed"
    Escalation escalation = Escalation::MembersCanApprove;  // "members_can_approve" or "locked"
    bool require_sandbox = false;
    std::vector<std::string> allowed_domains;
    std::vector<std::string> allow_write_paths;

    // Strict: every member required, the two enumerations checked.
    static OrgPolicy from_json(const nlohmann::json& value);
    // The members in the order above.
    nlohmann::ordered_json to_json() const;

    bool operator==(const OrgPolicy&) const = default;
};

}  // namespace pelko::security
