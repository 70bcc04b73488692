#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The organisation's security settings for agents.
namespace pelko::security {

// The organisation's security policy, as the cloud's account answer carries it in its
// member "policy".
struct OrgPolicy {
    std::string posture;     // "members_choose", "full_access" or "sandboxed"
    std::string escalation;  // "members_can_approve" or "locked"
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
