#include <fmt/format.h>

#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko::workspace {

capabilities::Anchor space_scope(std::string_view scope_kind, const std::optional<std::string>& team_id) {
    if (scope_kind == "workspace") return capabilities::Anchor::workspace();
    if (scope_kind == "team") {
        if (!team_id) throw Error("teamId is required for team scope");
        return capabilities::Anchor::team(*team_id);
    }
    throw Error(fmt::format("scope must be 'team' or 'workspace', got '{}'", scope_kind));
}

}  // namespace pelko::workspace
