/*
 * Maps agent items, events, token counts and permission modes to the JSON and words they are
 * written as. Items and events each hold a variant: a name table indexed by the variant's position
 * supplies the tag, and a visit adds the fields of the held alternative. The tables therefore have
 * to keep the same order as the variant's alternatives and the enumerators they name. Nothing here
 * keeps state between calls.
 */
#include <cmath>
#include <type_traits>

#include "agent/agent.hpp"

namespace pelko::agent {

OrderedJson TokenUsage::to_json() const {
    OrderedJson value = record::write(*this);
    // A cost that is not a finite number has no JSON number: it is written as null.
    if (reported_cost_usd && !std::isfinite(*reported_cost_usd)) value["reportedCostUsd"] = nullptr;
    return value;
}

// Subtracts field by field and never goes below zero: 120 after 100 gives 20, while 30 after 100,
// as when a counter has started over, gives 0.
TokenUsage TokenUsage::delta_since(const TokenUsage& previous) const {
    const auto clamped = [](std::int64_t current, std::int64_t before) {
        return current > before ? current - before : std::int64_t{0};
    };
    TokenUsage delta;
    delta.input_tokens = clamped(input_tokens, previous.input_tokens);
    delta.output_tokens = clamped(output_tokens, previous.output_tokens);
    delta.cache_write_tokens = clamped(cache_write_tokens, previous.cache_write_tokens);
    delta.cache_read_tokens = clamped(cache_read_tokens, previous.cache_read_tokens);
    // The total is summed from the four clamped deltas, not subtracted on its own, so it agrees
    // with its parts even when one of them was clamped.
    delta.total_tokens =
        delta.input_tokens + delta.output_tokens + delta.cache_write_tokens + delta.cache_read_tokens;
    // Model and cost are carried over as they stand now; the cost is not a difference, unlike the
    // token counts.
    delta.model = model;
    delta.reported_cost_usd = reported_cost_usd;
    return delta;
}

// Tolerates malformed input: an entry that is not an object gives two empty strings, and a key
// that is missing or holds something other than a string gives an empty string for that field
// alone.
TodoEntry TodoEntry::from_engine(const json::Json& entry) {
    const auto text = [&](const char* key) -> std::string {
        if (!entry.is_object()) return {};
        const auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return TodoEntry{text("content"), text("status")};
}

std::string_view AgentItem::type() const {
    // Indexed by the variant's position, so a new alternative needs its word at the same place
    // here; index 0 yields "agentMessage".
    static constexpr std::string_view TYPES[] = {"agentMessage", "reasoning",   "command", "fileChange",
                                                 "webSearch",    "mcpToolCall", "explore", "todos",
                                                 "task",         "other"};
    return TYPES[value.index()];
}

// The reference points into the held item, so it is good only while this item lives and keeps its
// value.
const std::string& AgentItem::id() const {
    return std::visit([](const auto& item) -> const std::string& { return item.id; }, value);
}

OrderedJson AgentItem::to_json() const {
    OrderedJson json = OrderedJson::object();
    // The tag comes first, then the fields of the item it names.
    json["type"] = type();
    std::visit([&](const auto& item) { record::write_into(json, item); }, value);
    return json;
}

std::string_view AgentEvent::kind() const {
    static constexpr std::string_view KINDS[] = {
        "userMessage",   "threadStatus",     "turnStarted",        "turnCompleted",
        "textDelta",     "reasoningDelta",   "commandOutputDelta", "itemStarted",
        "itemUpdated",   "itemCompleted",    "approvalRequested",  "approvalResolved",
        "questionAsked", "questionAnswered", "questionExpired",    "usage",
        "error"};
    return KINDS[value.index()];
}

std::optional<std::string> AgentEvent::turn_id() const {
    return std::visit(
        [](const auto& event) -> std::optional<std::string> {
            using E = std::decay_t<decltype(event)>;
            // The untaken branch is not instantiated for these five types, so they need no turn_id
            // member. An event type not listed here must have one, or the visit does not compile.
            if constexpr (std::is_same_v<E, event::UserMessage> || std::is_same_v<E, event::ThreadStatus> ||
                          std::is_same_v<E, event::ApprovalResolved> ||
                          std::is_same_v<E, event::QuestionAnswered> ||
                          std::is_same_v<E, event::QuestionExpired>) {
                return std::nullopt;
            } else {
                return event.turn_id;
            }
        },
        value);
}

OrderedJson AgentEvent::to_json() const {
    OrderedJson json = OrderedJson::object();
    // The tag comes first, then the fields of the event it names.
    json["kind"] = kind();
    std::visit([&](const auto& event) { record::write_into(json, event); }, value);
    return json;
}

// Engines and tools may hand over text that is not UTF-8; it is written with U+FFFD in its
// place, because an event that cannot be written would be lost.
std::string AgentEvent::to_text() const {
    // An indent of -1 keeps the text on one line, and the false leaves non-ASCII characters as
    // they are instead of escaping them.
    return to_json().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {
// Both conversions below cast between enumerator and index, so this order must be that of
// PermissionMode.
constexpr std::string_view PERMISSION_MODES[] = {"ask", "plan", "autoAccept", "bypass"};
}

std::string_view to_string(PermissionMode mode) { return PERMISSION_MODES[static_cast<int>(mode)]; }

// Matches the whole word, case included: "plan" is found at index 1, while "Plan" or an empty text
// gives nullopt.
std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
    for (std::size_t index = 0; index < std::size(PERMISSION_MODES); ++index) {
        if (PERMISSION_MODES[index] == text) return static_cast<PermissionMode>(index);
    }
    return std::nullopt;
}

OrderedJson AgentCapabilities::to_json() const {
    OrderedJson json = OrderedJson::object();
    // The modes are enumerators, written as their words.
    OrderedJson& modes = json["permissionModes"] = OrderedJson::array();
    // The array is filled before write_into adds more keys: an ordered object stores its members
    // in a vector, so a new key can move them and leave `modes` dangling.
    for (PermissionMode mode : permission_modes) modes.push_back(to_string(mode));
    record::write_into(json, *this);
    return json;
}

}  // namespace pelko::agent
