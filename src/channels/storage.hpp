#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "formats/wiki.hpp"

namespace pelko::ipc {
class Registry;
}

// The storage project of a home project: the managed project mirroring the cloud Space that
// the home project's cloud channel is anchored to, where the home project's files live.
namespace pelko::channels {

using WikiProject = wiki::WikiProject;

// The Space id the channel cache holds for a cloud channel; none for no row, a null value or
// text that is not a UUID. Database errors are thrown.
std::optional<std::string> cached_space_id(const db::Pool& pool, const std::string& channel_id);

// The storage project of a home project. Once the home project is bound, its channel anchored
// and the Space mirrored, four local reads answer it; until then it asks the cloud for the
// channel (and binds it) and mirrors the Space, and every step taken stays for the next call.
// A home project id without a row fails with "home project not found: {id}", database failures
// of its own reads with the database's text; the cloud's part fails with one of these sentences:
// "This project's storage space is not ready. Tavlin could not finish setting it up. Try again
// in a moment. ({cause})", "This project's channel has no storage space anchored yet. Try again
// in a moment.", "This project's storage space could not be set up on this machine. Check your
// connection and try again. ({cause})", "This project's storage space is not available on this
// machine yet. Try again in a moment.", and for a Space already set up in another workspace of
// this machine "This project's storage space is kept in another workspace on this machine,
// \"{name}\", and a storage space is set up in one workspace only. Open this project from
// \"{name}\" to use its storage."
WikiProject wiki_project_for_home_project(const db::Pool& pool, const std::string& home_project_id);

// The storage project of the home project of a local channel.
WikiProject wiki_project(const db::Pool& pool, const std::string& channel_id);

// The workspace's own "Personal" project, made (folder and repository included) when missing
// and named "Personal" again when renamed.
WikiProject wiki_project_for_workspace(const db::Pool& pool, const std::string& workspace_id);

// `home_project_storage`, `home_project_space`, `channel_attachment_materialize` and
// `channel_attachment_save_local`.
void register_storage_commands(ipc::Registry& registry);

}  // namespace pelko::channels
