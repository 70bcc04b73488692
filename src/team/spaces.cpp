#include "team/spaces.hpp"

#include "team/team.hpp"

namespace pelko::team {

Space Space::from_json(const json::Json& value) {
    json::ObjectReader reader(value, "Space");
    Space space;
    space.project_id = reader.field<std::string>("project_id");
    space.kind = reader.field<std::string>("kind");
    space.name = reader.field<std::string>("name");
    space.team_id = reader.optional<std::string>("team_id");
    return space;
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
    nlohmann::json body = {{"projectId", project_id}, {"name", name}};
    return cloud_call("POST", "/spaces/personal/adopt", body,
                      [](const json::Json& answer) { return Space::from_json(answer); });
}

}  // namespace pelko::team
