#pragma once

#include <string>
#include <string_view>

#include "tools/tool_frame.hpp"

// The native tools of the home projects and of the user's window and Desk: a project's name and
// agent identity, its curated context, the refresh of a published page, window navigation and
// focus, the Desk's pins, and the connected apps' tools a durable app may call.
namespace pelko::mcp_native {

Route project_rename_route();
Route set_identity_route();
Route project_add_context_route();
Route project_list_context_route();
Route project_remove_context_route();
Route publication_update_route();
Route ui_navigate_route();
Route ui_get_context_route();
Route myspace_pin_route();
Route myspace_unpin_route();
Route list_external_tools_route();

// ---- Shared with the tool groups that act on a home project ----

// The app slug a navigation target names: the piece after the last "apps" piece of the
// "/"-separated target when one follows it, else the whole target trimmed.
std::string artifact_slug(std::string_view target);

// Refuses with -32602 "home project is not in this workspace" a home project that is unknown or
// belongs to another workspace than the session's; -32603 with the database error's text when
// the lookup fails.
void require_home_in_workspace(const PelkoTools& tools, const SessionCtx& session,
                               const std::string& home_project_id);

}  // namespace pelko::mcp_native

namespace pelko::home {

// Adds the home project, window and Desk tools to the native tool server.
void register_tools();

}  // namespace pelko::home
