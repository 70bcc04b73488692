#pragma once

#include <optional>
#include <string>

#include "tools/tool_frame.hpp"

// The native tools of the templates area: the scheduled tasks of a session's scope, the Composio
// events a task can wait on, and the packaging and publishing of a project as a template.
namespace pelko::mcp_native {

// The scheduled tasks of the session's scope: its Home project's or the user's own.
Route tasks_list_route();
Route tasks_create_route();
Route tasks_update_route();
Route tasks_delete_route();
Route tasks_run_now_route();
Route composio_trigger_types_route();
Route composio_trigger_config_route();
Route template_export_route();
Route template_publish_route();

// Whose scheduled tasks a session manages: its Home project's (by the storage project's id, the
// durable project uid and the name), or, with no Home project on its thread, the user's own.
struct TaskScope {
    struct Project {
        std::string project_id;
        std::string project_uid;
        std::string project_name;
    };
    // None: the personal scope.
    std::optional<Project> project;
};
// -32603 "session has no thread" for a session without one; may set up the Home project's
// storage project on the way.
TaskScope task_scope(const PelkoTools& tools, const ToolCall& call);

}  // namespace pelko::mcp_native

namespace pelko::templates {

// Adds the task, task-trigger and template tools to the native tool server.
void register_tools();

}  // namespace pelko::templates
