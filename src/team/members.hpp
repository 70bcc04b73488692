#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/record.hpp"

// The members of the active organisation, as the cloud service keeps them: nothing of them is
// stored on this machine.
namespace pelko::team {

// "active": the standing of a member whose entry names none.
std::string default_member_status();

// One entry of a member list: a person, or a pending invitation standing for one.
struct Member {
    std::optional<std::string> workos_user_id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string role;
    std::string status = default_member_status();
    std::optional<std::string> invitation_id;
    // Exactly as the cloud writes it; never parsed.
    std::optional<std::string> expires_at;

    static constexpr std::string_view NAME = "Member";
    static constexpr auto FIELDS = std::tuple{
        record::field("workos_user_id", &Member::workos_user_id),
        record::field("name", &Member::name),
        record::field("email", &Member::email),
        record::field("role", &Member::role),
        record::field("status", &Member::status).or_default(),
        record::field("invitation_id", &Member::invitation_id),
        record::field("expires_at", &Member::expires_at),
    };
    // `role` is required; a missing `status` is "active", a null one fails; unknown keys are
    // skipped.
    static Member from_json(const nlohmann::json& value) { return record::read<Member>(value); }
    // All seven keys in field order, none written as null.
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// GET "/organizations/members": the list as received, in the cloud's order. One entry that
// does not read fails the whole list with "error decoding response body".
std::vector<Member> list_members();

}  // namespace pelko::team
