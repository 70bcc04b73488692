#pragma once

#include <string>

#include "core/db.hpp"

// The one step by which a large write of a project's index rows leaves out their foreign-key
// checks: the check of a key starts a query for every row written, a large part of the server's
// work for rows whose keys name rows the writing transaction already holds. The rebuild and the
// writer of a commit's rows both take it from here.
namespace pelko::watcher {

// Whether the caller's transaction may write rows of the project's index without their key
// checks, each key naming a row the transaction holds: the project's row is locked for key share
// here either way, as a check would lock it. True only where the session may leave the checks out
// (a superuser's) and the index's tables have no trigger of their own that would be left out with
// them (one set to fire always runs either way). False, with nothing locked, for a project gone.
bool hold_keys_for_unchecked_rows(db::Connection& connection, const std::string& project_id);

// Leaves the checks of keys (and every ordinary trigger) out of what the caller's transaction
// writes, or brings them back; its end brings them back too, however it ends. Nothing written
// without them may delete a row that a key names, since its cascade would be left out as well.
void check_keys(db::Connection& connection, bool checked);

}  // namespace pelko::watcher
