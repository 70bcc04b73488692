#pragma once

#include <string>
#include <string_view>

#include "tools/tool_frame.hpp"

// The workspace tools that act on one home project and on the user's window: the project's
// name and agent identity, its curated context, the capability catalog, the connected apps'
// tools and trigger types, templates, window navigation and focus, and the refresh of a
// published page.
namespace pelko::mcp_native {

// Adds every route of this group to the router.
void add_project_tools(ToolRouter& router);

Route project_rename_route();
Route set_identity_route();
Route project_add_context_route();
Route project_list_context_route();
Route project_remove_context_route();
Route catalog_search_route();
Route suggest_capability_route();
Route list_external_tools_route();
Route composio_trigger_types_route();
Route composio_trigger_config_route();
Route template_export_route();
Route template_publish_route();
Route ui_navigate_route();
Route ui_get_context_route();
Route publication_update_route();

// ---- Shared by the group ----

// The app slug a navigation target names: the piece after the last "apps" piece of the
// "/"-separated target when one follows it, else the whole target trimmed.
std::string artifact_slug(std::string_view target);

// Refuses with -32602 "home project is not in this workspace" a home project that is unknown or
// belongs to another workspace than the session's; -32603 with the database error's text when
// the lookup fails.
void require_home_in_workspace(const PelkoTools& tools, const SessionCtx& session,
                               const std::string& home_project_id);

// Sends an event to every window; a refused event changes nothing about the call's outcome.
void emit_quietly(const PelkoTools& tools, const std::string& event,
                  const json::OrderedJson& payload = nullptr);

}  // namespace pelko::mcp_native
