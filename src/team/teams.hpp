#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "team/members.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// Teams: named groups of people inside the active organisation, kept by the cloud service.
namespace pelko::team {

struct Team {
    std::string id;
    std::string name;
    std::string slug;
    std::optional<std::string> my_role;

    static constexpr std::string_view NAME = "Team";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Team::id),
        record::field("name", &Team::name),
        record::field("slug", &Team::slug),
        record::field("my_role", &Team::my_role),
    };
    // snake_case keys; other keys are skipped.
    static Team from_json(const json::Json& value) { return record::read<Team>(value); }
    // id, name, slug, my_role (null when none), in this order.
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// GET "/teams", in the cloud's order.
std::vector<Team> list_teams();
// POST "/teams" with the trimmed name; gives the new team.
Team create_team(const std::string& name);
// GET "/teams/{teamId}/members" with the id encoded, not trimmed.
std::vector<Member> list_team_members(const std::string& team_id);
// POST "/teams/{teamId}/members" with the trimmed e-mail; the team id is encoded, not trimmed.
void add_team_member(const std::string& team_id, const std::string& email);
// DELETE "/teams/{teamId}/members/{workosUserId}", both encoded, neither trimmed.
void remove_team_member(const std::string& team_id, const std::string& workos_user_id);

}  // namespace pelko::team
