/*
 * Turns the Codex engine's JSON notifications into the agent's own event and item types. A
 * notification is sorted by its method name; whole items go through the item translation, which in
 * turn uses the file change translation, while deltas are read directly from the params. The
 * functions keep no state between calls, so the order of events is left to the caller. Missing
 * optional texts become empty or default values, whereas a missing id or type drops the item.
 */
#include <cstdint>
#include <limits>

#include "engines/codex.hpp"
#include "engines/codex_internal.hpp"
#include "engines/launch.hpp"

namespace pelko::agent {
namespace {

using codex_detail::int64_of;
using codex_detail::member_or_null;

// The fallback replaces a missing text only; a text that is present but empty is kept as it is.
std::string text_or(const json::Json& value, std::string_view key, std::string fallback = {}) {
    return str_field(value, key).value_or(std::move(fallback));
}

FileChangeEntry change_of(const json::Json& kind_holder, std::string path) {
    FileChangeEntry entry;
    entry.path = std::move(path);
    // A missing kind comes back as null, fails the string test and ends as an empty text, so the
    // change is still listed by its path.
    const json::Json& kind = member_or_null(kind_holder, "kind");
    if (kind.is_string()) {
        entry.kind = kind.get<std::string>();
    } else {
        // The engine writes some kinds as an object tagged by "type" ({"type": "add"}).
        entry.kind = text_or(kind, "type");
    }
    // An absent diff stays unset, which keeps it distinct from an empty one. Diffs pass through
    // truncate because they can be large.
    if (auto diff = str_field(kind_holder, "diff")) entry.diff = truncate(std::move(*diff));
    return entry;
}

// Elements that are not strings are dropped rather than failing the item, so positions in the
// result may differ from those in the array.
std::vector<std::string> texts_of(const json::Json& array) {
    std::vector<std::string> texts;
    if (!array.is_array()) return texts;
    for (const json::Json& element : array) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return texts;
}

// A notification whose params carry a text "itemId" and "delta".
struct Delta {
    std::string item_id;
    std::string delta;
};
// Both texts are required, since a delta without its item id could not be attached to anything. An
// empty delta still counts as present.
std::optional<Delta> delta_of(const json::Json& params) {
    auto item_id = str_field(params, "itemId");
    auto delta = str_field(params, "delta");
    if (!item_id || !delta) return std::nullopt;
    return Delta{std::move(*item_id), std::move(*delta)};
}

}  // namespace

std::vector<FileChangeEntry> translate_changes(const json::Json& changes) {
    std::vector<FileChangeEntry> entries;
    if (!changes.is_array()) return entries;
    for (const json::Json& element : changes) {
        auto path = str_field(element, "path");
        // An entry without a path is skipped and the others keep their order.
        if (!path) continue;
        entries.push_back(change_of(element, std::move(*path)));
    }
    return entries;
}

std::optional<AgentItem> translate_item(const json::Json& item) {
    auto id = str_field(item, "id");
    auto type = str_field(item, "type");
    // Without an id later updates could not be matched to the item, and without a type there is
    // nothing to choose a shape by.
    if (!id || !type) return std::nullopt;
    if (*type == "agentMessage") return AgentItem{item::AgentMessage{*id, text_or(item, "text")}};
    if (*type == "reasoning")
        return AgentItem{item::Reasoning{*id, texts_of(member_or_null(item, "summary"))}};
    if (*type == "commandExecution") {
        item::Command command{*id,
                              text_or(item, "command"),
                              text_or(item, "cwd"),
                              text_or(item, "status"),
                              std::nullopt,
                              std::nullopt};
        // Output stays unset until the engine reports some, so "none yet" and "empty" remain
        // different.
        if (auto output = str_field(item, "aggregatedOutput")) command.output = truncate(std::move(*output));
        // The exit code keeps the low 32 bits of any 64-bit integer, as the engine's own type does.
        if (auto exit_code = int64_of(member_or_null(item, "exitCode"))) {
            // Going through the unsigned type drops the high bits: 4294967295 becomes -1, and
            // 4294967297 becomes 1. A missing or non-integer code leaves the field unset.
            command.exit_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(*exit_code));
        }
        return AgentItem{std::move(command)};
    }
    if (*type == "fileChange") {
        return AgentItem{item::FileChange{*id, text_or(item, "status"),
                                          translate_changes(member_or_null(item, "changes"))}};
    }
    if (*type == "webSearch") {
        // The status defaults to "completed" here, unlike the other items, where a missing status
        // becomes an empty text.
        return AgentItem{item::WebSearch{*id, text_or(item, "query"), text_or(item, "status", "completed")}};
    }
    if (*type == "mcpToolCall") {
        return AgentItem{
            item::McpToolCall{*id, text_or(item, "server"), text_or(item, "tool"), text_or(item, "status")}};
    }
    // Leaves user messages out explicitly; without this line they would fall into the catch-all
    // below and appear as items of an unknown kind.
    if (*type == "userMessage") return std::nullopt;
    // Unknown types are kept with their type name, so an item the engine adds later still shows up
    // instead of vanishing.
    return AgentItem{item::Other{*id, *type}};
}

std::optional<AgentEvent> translate_notification(std::string_view method, const json::Json& params) {
    // A missing turn id becomes an empty text and does not drop the event.
    std::string turn_id = text_or(params, "turnId");
    if (method == "item/started" || method == "item/updated" || method == "item/completed") {
        const json::Json& raw = member_or_null(params, "item");
        if (raw.is_null()) return std::nullopt;
        auto item = translate_item(raw);
        if (!item) return std::nullopt;
        if (method == "item/started")
            return AgentEvent{event::ItemStarted{std::move(turn_id), std::move(*item)}};
        if (method == "item/updated")
            return AgentEvent{event::ItemUpdated{std::move(turn_id), std::move(*item)}};
        // The outer condition admits three methods and two have been ruled out, so this is
        // "item/completed". A method added to that condition needs its own branch before this
        // line.
        return AgentEvent{event::ItemCompleted{std::move(turn_id), std::move(*item)}};
    }
    if (method == "item/agentMessage/delta") {
        auto delta = delta_of(params);
        if (!delta) return std::nullopt;
        return AgentEvent{
            event::TextDelta{std::move(turn_id), std::move(delta->item_id), std::move(delta->delta)}};
    }
    // Raw reasoning and its summary are merged into one kind of event, so the receiver cannot tell
    // them apart.
    if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
        auto delta = delta_of(params);
        if (!delta) return std::nullopt;
        return AgentEvent{
            event::ReasoningDelta{std::move(turn_id), std::move(delta->item_id), std::move(delta->delta)}};
    }
    if (method == "item/commandExecution/outputDelta") {
        auto delta = delta_of(params);
        if (!delta) return std::nullopt;
        // Command output is the only delta that is truncated; message and reasoning text pass
        // whole.
        return AgentEvent{event::CommandOutputDelta{std::move(turn_id), std::move(delta->item_id),
                                                    truncate(std::move(delta->delta))}};
    }
    if (method == "item/fileChange/patchUpdated") {
        auto item_id = str_field(params, "itemId");
        if (!item_id) return std::nullopt;
        // This notification is read for an item id and changes only, so the item is built here
        // with a fixed "inProgress" status and sent as an ordinary update. Absent changes give an
        // empty list, not a dropped event.
        item::FileChange change{std::move(*item_id), "inProgress",
                                translate_changes(member_or_null(params, "changes"))};
        return AgentEvent{event::ItemUpdated{std::move(turn_id), AgentItem{std::move(change)}}};
    }
    // Any other method yields no event, so new notifications from the engine are ignored rather
    // than treated as errors.
    return std::nullopt;
}

}  // namespace pelko::agent
