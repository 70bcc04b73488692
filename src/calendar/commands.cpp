#include "calendar/commands.hpp"

#include "calendar/calendar.hpp"
#include "calendar/events.hpp"
#include "core/state.hpp"
#include "util/json.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::calendar {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

// Runs the change and announces it; a failed change announces nothing.
template <class F>
Value changed(Call& call, F&& change) {
    Value answer = change();
    emit_calendar_changed(call.app());
    return answer;
}

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("calendar_ensure_calendars", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        return json::array_of(ensure_calendars(pool_of(call), organization));
    });
    registry.add("calendar_create_calendar", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        auto name = call.arg<std::string>("name");
        auto color = call.arg<std::string>("color");
        return changed(call,
                       [&] { return Value(create_calendar(pool_of(call), organization, name, color)); });
    });
    registry.add("calendar_update_calendar", Mode::Async, [](Call& call) {
        auto id = call.arg<json::Uuid>("id").text;
        auto name = call.opt_arg<std::string>("name");
        auto color = call.opt_arg<std::string>("color");
        auto visible = call.opt_arg<bool>("visible");
        return changed(call, [&] {
            if (!update_calendar(pool_of(call), id, name, color, visible)) throw Error("calendar not found");
            return Value(nullptr);
        });
    });
    registry.add("calendar_delete_calendar", Mode::Async, [](Call& call) {
        auto id = call.arg<json::Uuid>("id").text;
        return changed(call, [&] {
            delete_calendar(pool_of(call), id);
            return Value(nullptr);
        });
    });
    registry.add("calendar_list_events", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        auto from = call.arg<std::string>("from");
        auto to = call.arg<std::string>("to");
        return json::array_of(list_events(pool_of(call), organization, from, to));
    });
    registry.add("calendar_search_events", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        auto query = call.arg<std::string>("query");
        return json::array_of(search_events(pool_of(call), organization, query));
    });
    registry.add("calendar_create_event", Mode::Async, [](Call& call) {
        auto input = call.arg<EventInput>("input");
        // The calendar is named inside the input, where the guard of the call's own arguments
        // does not look.
        workspace::require_signed_in(pool_of(call), input.calendar_id);
        return changed(call, [&] { return Value(create_event(pool_of(call), input)); });
    });
    registry.add("calendar_update_event", Mode::Async, [](Call& call) {
        auto id = call.arg<json::Uuid>("id").text;
        auto patch = call.arg<EventPatch>("patch");
        auto scope = call.arg<EditScope>("scope");
        auto occurrence_start = call.opt_arg<std::string>("occurrenceStart");
        if (patch.calendar_id) workspace::require_signed_in(pool_of(call), *patch.calendar_id);
        return changed(call, [&] {
            update_event(pool_of(call), id, patch, scope, occurrence_start);
            return Value(nullptr);
        });
    });
    registry.add("calendar_delete_event", Mode::Async, [](Call& call) {
        auto id = call.arg<json::Uuid>("id").text;
        auto scope = call.arg<EditScope>("scope");
        auto occurrence_start = call.opt_arg<std::string>("occurrenceStart");
        return changed(call, [&] {
            delete_event(pool_of(call), id, scope, occurrence_start);
            return Value(nullptr);
        });
    });
}

}  // namespace pelko::calendar
