#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "team/spaces.hpp"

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

// Brings the Space's project in line with the Space. An existing row takes the Space's name
// (not for a "personal" Space, whose name is the user's) and its kind and team, and keeps its
// slug and folder. Only when no row has the Space's id is the project made: folder, git
// repository and row, in that order, so a failure leaves no row behind. Any other failure of
// the lookup is thrown, as is every failure after it, unchanged.
void materialize(const db::Pool& pool, const std::string& workspace_id, const team::Space& space);

// Mirrors the Space with this id (compared byte for byte with the listed ids) from the user's
// Spaces: true once materialize has run for it, false when the user has no such Space (nothing
// is written then). The cloud's and materialize's failures are thrown unchanged.
bool materialize_space_by_id(const db::Pool& pool, const std::string& workspace_id,
                             const std::string& space_id);

}  // namespace pelko::spaces
