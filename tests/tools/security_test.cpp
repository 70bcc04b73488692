#include "tools/security.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/error.hpp"

namespace pelko {
namespace {

nlohmann::json policy_json(const std::string& posture, const std::string& escalation) {
    return nlohmann::json{{"posture", posture},
                          {"escalation", escalation},
                          {"require_sandbox", false},
                          {"allowed_domains", nlohmann::json::array()},
                          {"allow_write_paths", nlohmann::json::array()}};
}

TEST(OrgPolicy, EveryPostureAndEscalationKeepsItsTextBothWays) {
    struct Case {
        const char* posture_text;
        security::Posture posture;
        const char* escalation_text;
        security::Escalation escalation;
    };
    const Case cases[] = {
        {"members_choose", security::Posture::MembersChoose, "members_can_approve",
         security::Escalation::MembersCanApprove},
        {"full_access", security::Posture::FullAccess, "locked", security::Escalation::Locked},
        {"sandboxed", security::Posture::Sandboxed, "locked", security::Escalation::Locked},
    };
    for (const Case& c : cases) {
        security::OrgPolicy policy =
            security::OrgPolicy::from_json(policy_json(c.posture_text, c.escalation_text));
        EXPECT_EQ(policy.posture, c.posture) << c.posture_text;
        EXPECT_EQ(policy.escalation, c.escalation) << c.escalation_text;
        nlohmann::ordered_json written = policy.to_json();
        EXPECT_EQ(written["posture"], c.posture_text);
        EXPECT_EQ(written["escalation"], c.escalation_text);
    }
}

TEST(OrgPolicy, UnknownEscalationIsRefusedWithItsVariants) {
    try {
        security::OrgPolicy::from_json(policy_json("sandboxed", "anyone"));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "unknown variant `anyone`, expected `members_can_approve` or `locked`");
    }
}

}  // namespace
}  // namespace pelko
