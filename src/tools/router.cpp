#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/cloud.hpp"
#include "tools/ask_user.hpp"
#include "tools/generate_ulid.hpp"
#include "tools/tool_frame.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::mcp_native {

json::OrderedJson ToolDescriptor::to_json() const {
    json::OrderedJson out = record::write(*this);
    // The schema is shared by every descriptor of the tool, and the hint is left out when false.
    out["inputSchema"] = *input_schema;
    if (read_only) out["annotations"] = {{"readOnlyHint", true}};
    return out;
}

void ToolRouter::add(Route route) { routes_.push_back(std::move(route)); }

const Route* ToolRouter::find(std::string_view name) const {
    for (const Route& route : routes_)
        if (route.descriptor.name == name) return &route;
    return nullptr;
}

std::vector<ToolDescriptor> ToolRouter::list() const {
    std::vector<ToolDescriptor> out;
    out.reserve(routes_.size());
    for (const Route& route : routes_) out.push_back(route.descriptor);
    std::sort(out.begin(), out.end(),
              [](const ToolDescriptor& a, const ToolDescriptor& b) { return a.name < b.name; });
    return out;
}

namespace {

// Filled once at start-up, before any request is served, and only read afterwards.
std::vector<ToolGroup>& tool_groups() {
    static std::vector<ToolGroup> groups;
    return groups;
}

}  // namespace

void register_tools(ToolGroup group) { tool_groups().push_back(std::move(group)); }

ToolRouter tool_router() {
    ToolRouter router;
    router.add(ask_user_route());
    router.add(generate_ulid_route());
    for (const ToolGroup& group : tool_groups()) group(router);
    return router;
}

namespace {

// The router as built from the groups registered so far, built again only when a group was
// added since, so that a call does not rebuild every route of every tool to find one.
std::shared_ptr<const ToolRouter> current_router() {
    static std::mutex lock;
    static std::shared_ptr<const ToolRouter> built;
    static std::size_t built_groups = 0;
    std::lock_guard guard(lock);
    if (!built || built_groups != tool_groups().size()) {
        built = std::make_shared<const ToolRouter>(tool_router());
        built_groups = tool_groups().size();
    }
    return built;
}

}  // namespace

void call_tool(const PelkoTools& tools, const std::string& name, ToolCall call, Done done) {
    const std::shared_ptr<const ToolRouter> router = current_router();
    const Route* route = router->find(name);
    if (!route) {
        done(ToolError{INVALID_PARAMS, "tool not found"});
        return;
    }
    // A session's cloud calls are made for its workspace's organisation, whoever is signed in;
    // a blocking body takes the scope along to its worker.
    std::optional<cloud::ActingFor> acting;
    if (call.session)
        acting.emplace(workspace::organization_of_row(tools.pool, call.session->workspace_id,
                                                      workspace::workspace_not_found));
    route->handler(tools, std::move(call), std::move(done));
}

std::string_view server_instructions() {
    return "Tavlin native tools — act on this workspace. The tool list is the truth about what you can "
           "do here: use the tools it offers, and do not assume a tool that it does not list.";
}

}  // namespace pelko::mcp_native
