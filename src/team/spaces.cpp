#include "team/spaces.hpp"

#include "team/team.hpp"

namespace pelko::team {

namespace {

// The POST calls that answer one Space.
Space post_for_space(std::string_view path, const nlohmann::json& body) {
    return cloud_call("POST", path, body, [](const json::Json& answer) { return Space::from_json(answer); });
}

}  // namespace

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
