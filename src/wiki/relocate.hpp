#pragma once

#include <string>
#include <string_view>

#include "core/db.hpp"
#include "wiki/records.hpp"

// Folders renamed or moved inside a project, and items moved into another project (space).
// The rules of every wiki write hold: referenced projects are refused, nothing is written
// through a linked folder.
namespace pelko::wiki {

// Renames the folder `from_dir` to `to_dir` in one commit, re-pointing the index rows and the
// sidebar keys below it. A rename that changes only ASCII letter case goes through a temporary
// name; it counts as such only while nothing stands at the new path or that entry is the
// folder itself. Fails with "source folder does not exist: {}" or "something already exists at {}".
void rename_folder(const db::Pool& pool, const std::string& project_id, std::string_view from_dir,
                   std::string_view to_dir);

// Moves the folder with one move commit per file, so links naming its documents by path follow
// them; sidebar keys stay. A missing source does nothing; a taken target fails with
// "a folder named "{}" already exists in this space".
void move_folder(const db::Pool& pool, const std::string& project_id, std::string_view from_dir,
                 std::string_view to_dir);

// Moves a document, file or folder to the top of another project, under its own name (suffixed
// when taken): committed and indexed there, committed as deleted and dropped here.
MovedItem move_to_space(const db::Pool& pool, const std::string& from_project_id, std::string_view rel_path,
                        const std::string& to_project_id);

}  // namespace pelko::wiki
