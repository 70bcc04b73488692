#include "tools/security.hpp"

#include "util/json.hpp"

namespace pelko::security {

namespace {

std::string read_enum(const json::ObjectReader& reader, std::string_view key,
                      std::initializer_list<std::string_view> variants) {
    std::size_t index = json::read_variant(reader.field<nlohmann::json>(key), variants);
    return std::string(*(variants.begin() + index));
}

}  // namespace

OrgPolicy OrgPolicy::from_json(const nlohmann::json& value) {
    json::ObjectReader reader(value, "OrgPolicy");
    OrgPolicy policy;
    policy.posture = read_enum(reader, "posture", {"members_choose", "full_access", "sandboxed"});
    policy.escalation = read_enum(reader, "escalation", {"members_can_approve", "locked"});
    policy.require_sandbox = reader.field<bool>("require_sandbox");
    policy.allowed_domains = reader.field<std::vector<std::string>>("allowed_domains");
    policy.allow_write_paths = reader.field<std::vector<std::string>>("allow_write_paths");
    return policy;
}

nlohmann::ordered_json OrgPolicy::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["posture"] = posture;
    out["escalation"] = escalation;
    out["require_sandbox"] = require_sandbox;
    out["allowed_domains"] = allowed_domains;
    out["allow_write_paths"] = allow_write_paths;
    return out;
}

}  // namespace pelko::security
