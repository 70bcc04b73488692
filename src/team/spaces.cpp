#include "team/spaces.hpp"

#include "team/team.hpp"

namespace pelko::team {

namespace {

// The POST calls that answer one Space.
Space post_for_space(std::string_view path, const nlohmann::json& body) {
    return cloud_call("POST", path, body, [](const json::Json& answer) { return Space::from_json(answer); });
}

}  // namespace

Space Space::from_json(const json::Json& value) {
    json::ObjectReader reader(value, "Space");
    Space space;
    space.project_id = reader.field<std::string>("project_id");
    space.kind = reader.field<std::string>("kind");
    space.name = reader.field<std::string>("name");
    space.team_id = reader.optional<std::string>("team_id");
    return space;
}

nlohmann::ordered_json Space::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["project_id"] = project_id;
    out["kind"] = kind;
    out["name"] = name;
    out["team_id"] = json::or_null(team_id);
    return out;
}

std::vector<Space> list_my_spaces() {
    return cloud_call("GET", "/spaces", std::nullopt, [](const json::Json& answer) {
        if (!answer.is_array()) json::invalid_type(answer, "a sequence");
        std::vector<Space> spaces;
        spaces.reserve(answer.size());
        for (const json::Json& item : answer) spaces.push_back(Space::from_json(item));
        return spaces;
    });
}

Space adopt_personal_space(const std::string& project_id, const std::string& name) {
    return post_for_space("/spaces/personal/adopt", {{"projectId", project_id}, {"name", name}});
}

Space ensure_general_space(const std::string& name) {
    return post_for_space("/spaces/general", {{"name", name}});
}

}  // namespace pelko::team
