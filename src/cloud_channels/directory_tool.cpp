/*
 * Answers a tool call with the organisation's people and the project agents as one JSON object,
 * and adds that tool to the native router. The route ties the description an agent reads to the
 * function that builds the answer, so the two must agree on names.
 */
#include "cloud_channels/directory_tool.hpp"

#include "cloud_channels/cloud_channels.hpp"
#include "team/members.hpp"
#include "tools/tool_frame.hpp"

namespace pelko::mcp_native {
namespace {

json::OrderedJson directory(const PelkoTools&, const ToolCall& call) {
    // The session check comes before the listing, so a call it rejects by throwing lists nobody.
    require_session(call);
    json::OrderedJson people = json::OrderedJson::array();
    for (const team::Member& member : team::list_members()) {
        // A member's id, name and email can be absent and are then sent as null, so each person
        // has the same five keys.
        people.push_back(json::OrderedJson{{"userId", json::or_null(member.workos_user_id)},
                                           {"name", json::or_null(member.name)},
                                           {"email", json::or_null(member.email)},
                                           {"role", member.role},
                                           {"status", member.status}});
    }
    // The people are what the agent needs; agents it cannot list are only fewer to hand work to.
    json::OrderedJson agents = json::OrderedJson::array();
    // The array is replaced only once the agents have been read, so after a failure it is still
    // empty and the "agents" key stays in the answer. The people have no such guard: an exception
    // from list_members ends the call.
    try {
        agents = json::array_of(cloud_channels::agents_directory());
    } catch (const std::exception&) {
    }
    return json::OrderedJson{{"people", std::move(people)}, {"agents", std::move(agents)}};
}

Route workspace_directory_route() {
    // The description shows how a person's userId goes into a mention, so a change of the keys
    // built in directory() needs a matching change of this text.
    return Route{
        ToolDescriptor{
            "workspace_directory",
            "The workspace directory: `people` (the org's humans) and `agents` (the project agents you can "
            "address "
            "— only projects your runner is a member of). Each person has a name, email, role, status and "
            "user id "
            "(for `[@Name](mention:<userId>)` pings). Each agent has a name, its project's name/uid and a "
            "`mentionId` (`agent:<projectUid>`) — mention it as `[@Agent Name](agent:<projectUid>)` via "
            "`channels_post` to hand work to that project's agent. Read-only.",
            empty_input_schema(), true},
        blocking_tool(directory)};
}

}  // namespace
}  // namespace pelko::mcp_native

namespace pelko::cloud_channels {

void register_tools() {
    mcp_native::register_tools(
        [](mcp_native::ToolRouter& router) { router.add(mcp_native::workspace_directory_route()); });
}

}  // namespace pelko::cloud_channels
