#include "team/teams.hpp"

#include "team/team.hpp"
#include "util/unicode.hpp"

namespace pelko::team {

namespace {

std::string members_path(const std::string& team_id) { return "/teams/" + enc_segment(team_id) + "/members"; }

}  // namespace

std::vector<Team> list_teams() {
    return cloud_call("GET", "/teams", std::nullopt,
                      [](const json::Json& value) { return json::records_of<Team>(value); });
}

Team create_team(const std::string& name) {
    const nlohmann::json body = {{"name", std::string(unicode::trim_white_space(name))}};
    return cloud_call("POST", "/teams", body, [](const json::Json& value) { return Team::from_json(value); });
}

std::vector<Member> list_team_members(const std::string& team_id) {
    return cloud_call("GET", members_path(team_id), std::nullopt,
                      [](const json::Json& value) { return json::records_of<Member>(value); });
}

void add_team_member(const std::string& team_id, const std::string& email) {
    const nlohmann::json body = {{"email", std::string(unicode::trim_white_space(email))}};
    cloud_call_value("POST", members_path(team_id), body);
}

void remove_team_member(const std::string& team_id, const std::string& workos_user_id) {
    cloud_call_value("DELETE", members_path(team_id) + "/" + enc_segment(workos_user_id), std::nullopt);
}

}  // namespace pelko::team
