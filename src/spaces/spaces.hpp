#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "team/spaces.hpp"
#include "util/record.hpp"

// Space projects: each cloud Space the user has is mirrored on this machine by a managed
// project whose id is the Space's id, whose folder is named after the Space and whose
// space_kind and team_id say what it mirrors.
namespace pelko::spaces {

// The UUID in any of its standard textual forms (hyphenated, 32 plain digits, in braces, or as
// "urn:uuid:..."; either case), written hyphenated in lower case; none for any other text.
std::optional<std::string> canonical_uuid(std::string_view text);

// The folder name of a new Space project: the name lower-cased, every run of characters other
// than ASCII letters and digits made one "-", cut to 32 characters, then "-" and the first 8
// hex digits of the id; "space-" and those digits when nothing of the name is left.
std::string slug_for(std::string_view name, std::string_view id);

// Brings the Space's project in line with the Space. Ids that are no UUID ("invalid UUID: {}")
// and an id held by a project of another workspace ("project {} belongs to another workspace")
// are refused before anything is written. An existing row takes the Space's name
// (not for a "personal" Space, whose name is the user's) and its kind and team, and keeps its
// slug and folder. Only when no row has the Space's id is the project made: folder, git
// repository and row, in that order, so a failure leaves no row behind, and then its first
// sync cycle, awaited without a time limit and announced to nobody. A first sync that fails
// leaves the row and hands the project to the sync scheduler before its error is thrown. Any
// other failure of the lookup is thrown, as is every failure after it, unchanged.
void materialize(const db::Pool& pool, const std::string& workspace_id, const team::Space& space);

// Mirrors the Space with this id (compared byte for byte with the listed ids) from the user's
// Spaces: true once materialize has run for it, false when the user has no such Space (nothing
// is written then). The cloud's and materialize's failures are thrown unchanged.
bool materialize_space_by_id(const db::Pool& pool, const std::string& workspace_id,
                             const std::string& space_id);

// The payload of "reconcile://progress", keys in this order.
struct ReconcileProgress {
    std::string project_id;
    std::string name;
    std::string kind;
    std::string state;  // "running" or "done"
    bool essential = false;

    static constexpr auto FIELDS = std::tuple{
        record::field("projectId", &ReconcileProgress::project_id),
        record::field("name", &ReconcileProgress::name),
        record::field("kind", &ReconcileProgress::kind),
        record::field("state", &ReconcileProgress::state),
        record::field("essential", &ReconcileProgress::essential),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

inline constexpr const char* PROGRESS_EVENT = "reconcile://progress";
inline constexpr const char* DONE_EVENT = "reconcile://done";

// Emits "reconcile://progress" for the Space to the front end; nothing without a handle. A
// failure to emit is dropped.
void emit_progress(App* app, const team::Space& space, std::string_view state, bool essential);

// Brings the workspace in line with the user's cloud Spaces and answers those it accepted, in
// the cloud's order: an essential Space mirrored without failure, any other that passes the
// checks made before its project is written (its ids, and no other workspace holding its id).
// `personal_project_id` must name the workspace's personal project and the workspace must belong to the
// signed-in organisation; otherwise it fails before any cloud request. Then: the personal project is offered
// as the user's Personal space, the General space is ensured, the Spaces are listed (the one failure that
// fails the call) and mirrored. With a handle the General and Personal spaces are mirrored before the answer
// and the others by a background task that ends with "reconcile://done"; without one every Space is mirrored
// in the background and nothing is emitted. The team and workspace capability grants are
// copied last. Every other failure is a warning on standard error.
std::vector<team::Space> reconcile_spaces(App* app, const db::Pool& pool, const std::string& workspace_id,
                                          const std::string& personal_project_id);

}  // namespace pelko::spaces
