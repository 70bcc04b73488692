#include "team/teams.hpp"

#include "team/team.hpp"
#include "util/unicode.hpp"

namespace pelko::team {

namespace {

std::string members_path(const std::string& team_id) { return "/teams/" + enc_segment(team_id) + "/members"; }

}  // namespace

Team Team::from_json(const json::Json& value) {
    const json::ObjectReader record(value, "Team");
    Team team;
    team.id = record.field<std::string>("id");
    team.name = record.field<std::string>("name");
    team.slug = record.field<std::string>("slug");
    team.my_role = record.optional<std::string>("my_role");
    return team;
}

nlohmann::ordered_json Team::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["slug"] = slug;
    out["my_role"] = json::or_null(my_role);
    return out;
}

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
