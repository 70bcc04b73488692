#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

// Cloud Spaces: the projects that the cloud service keeps for the user (the Personal space,
// the organisation's General space, team Spaces), each mirrored by a local managed project
// whose id is the Space's id.
namespace pelko::team {

// One Space as the cloud service answers it, read from snake_case keys; other keys are
// ignored.
struct Space {
    std::string project_id;
    std::string name;
    std::string kind;  // "general", "team" or "personal"
    std::optional<std::string> team_id;

    static constexpr std::string_view NAME = "Space";
    static constexpr auto FIELDS = std::tuple{
        record::field("project_id", &Space::project_id),
        record::field("kind", &Space::kind),
        record::field("name", &Space::name),
        record::field("team_id", &Space::team_id),
    };
    // A missing or mistyped required key fails with the strict reader's text.
    static Space from_json(const json::Json& value) { return record::read<Space>(value); }
    // The snake_case keys project_id, kind, name and team_id in this order, team_id null when
    // absent.
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// GET "/spaces": the Spaces the cloud service lists for the signed-in user, in its order, with
// nothing filtered or merged. An answer that is not a list of Spaces (one Space without a
// required key among them) fails as a whole with "error decoding response body".
std::vector<Space> list_my_spaces();

// POST "/spaces/personal/adopt" with {"projectId", "name"}: the user's Personal space after the
// call, which is the offered project when the cloud adopted it and another one when the user
// already had a Personal space. Comparing the two is the caller's part. Fails as cloud_call does.
Space adopt_personal_space(const std::string& project_id, const std::string& name);

// POST "/spaces/general" with {"name"}: the organisation's General space, made by the cloud when
// it has none yet. Fails as cloud_call does.
Space ensure_general_space(const std::string& name);

}  // namespace pelko::team
