#include "tools/security.hpp"

#include <initializer_list>
#include <string_view>

#include "cloud/cloud.hpp"
#include "util/json.hpp"

namespace pelko::security {

namespace {

// The stored and sent texts, in the order of each enumeration. The arrays behind the lists
// live as long as the lists, for the whole program.
const std::initializer_list<std::string_view> POSTURES{"members_choose", "full_access", "sandboxed"};
const std::initializer_list<std::string_view> ESCALATIONS{"members_can_approve", "locked"};

// A member the record may leave out: absent keeps `target`'s default, anything present is read
// strictly (a null included, which no member accepts).
template <class T>
void read_member(const json::ObjectReader& reader, std::string_view key, T& target) {
    if (const nlohmann::json* member = reader.find(key)) target = json::read<T>(*member);
}

template <class Enum>
void read_enum_member(const json::ObjectReader& reader, std::string_view key,
                      std::initializer_list<std::string_view> texts, Enum& target) {
    if (const nlohmann::json* member = reader.find(key)) {
        target = static_cast<Enum>(json::read_variant(*member, texts));
    }
}

template <class Enum>
std::string_view text_of(Enum value, std::initializer_list<std::string_view> texts) {
    return *(texts.begin() + static_cast<std::size_t>(value));
}

// The organisation's policy as it stands now; without a session or a cached policy nothing is
// fixed and nothing locked.
OrgPolicy current_policy() { return cloud::cached_org_policy().value_or(OrgPolicy{}); }

}  // namespace

OrgPolicy OrgPolicy::from_json(const nlohmann::json& value) {
    json::ObjectReader reader(value, "OrgPolicy");
    OrgPolicy policy;
    read_enum_member(reader, "posture", POSTURES, policy.posture);
    read_enum_member(reader, "escalation", ESCALATIONS, policy.escalation);
    read_member(reader, "require_sandbox", policy.require_sandbox);
    read_member(reader, "allowed_domains", policy.allowed_domains);
    read_member(reader, "allow_write_paths", policy.allow_write_paths);
    return policy;
}

nlohmann::ordered_json OrgPolicy::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["posture"] = text_of(posture, POSTURES);
    out["escalation"] = text_of(escalation, ESCALATIONS);
    out["require_sandbox"] = require_sandbox;
    out["allowed_domains"] = allowed_domains;
    out["allow_write_paths"] = allow_write_paths;
    return out;
}

bool escalation_locked() { return current_policy().escalation == Escalation::Locked; }

}  // namespace pelko::security
