#include "tools/security.hpp"

#include <initializer_list>
#include <string_view>

#include "util/json.hpp"

namespace pelko::security {

namespace {

// The stored and sent texts, in the order of each enumeration. The arrays behind the lists
// live as long as the lists, for the whole program.
const std::initializer_list<std::string_view> POSTURES{"members_choose", "full_access", "sandboxed"};
const std::initializer_list<std::string_view> ESCALATIONS{"members_can_approve", "locked"};

template <class Enum>
Enum read_enum(const json::ObjectReader& reader, std::string_view key,
               std::initializer_list<std::string_view> texts) {
    return static_cast<Enum>(json::read_variant(reader.field<nlohmann::json>(key), texts));
}

template <class Enum>
std::string_view text_of(Enum value, std::initializer_list<std::string_view> texts) {
    return *(texts.begin() + static_cast<std::size_t>(value));
}

}  // namespace

OrgPolicy OrgPolicy::from_json(const nlohmann::json& value) {
    json::ObjectReader reader(value, "OrgPolicy");
    OrgPolicy policy;
    policy.posture = read_enum<Posture>(reader, "posture", POSTURES);
    policy.escalation = read_enum<Escalation>(reader, "escalation", ESCALATIONS);
    policy.require_sandbox = reader.field<bool>("require_sandbox");
    policy.allowed_domains = reader.field<std::vector<std::string>>("allowed_domains");
    policy.allow_write_paths = reader.field<std::vector<std::string>>("allow_write_paths");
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

}  // namespace pelko::security
