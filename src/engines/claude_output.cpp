/*
 * Translates Claude Code's stream-json messages into session events, and a user's turn into the
 * JSON line sent back. A message is handed on by its type to a handler that updates the shared
 * ClaudeState and appends to one list of events. Content blocks gather under their index between
 * start and stop; a tool call that carries a status then waits under its tool-use id for its
 * result, or for the end of the turn. Messages must come in the order they arrived, with one state
 * per session, because later ones rely on the turn id and blocks set by earlier ones.
 */
#include <limits>
#include <utility>

#include "engines/claude.hpp"
#include "engines/launch.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::claude {

namespace {

constexpr std::string_view TARGET = "pelko_lib::claude";
// The release whose stream-json lines this mapping was checked against.
constexpr std::string_view VERIFIED_VERSION = "2.1.224";
constexpr std::size_t TASK_DESCRIPTION_CHARS = 80;

using agent::AgentItem;
namespace item = agent::item;
namespace event = agent::event;

// A text field of the tool input: the member when it is a JSON string, else empty.
std::string text_of(const json::Json& input, std::string_view key) {
    return agent::str_field(input, key).value_or("");
}

// Gives a shared null for a non-object or a missing key, so lookups can be nested without checks
// in between. Otherwise the reference points into value, which must outlive it.
const json::Json& member(const json::Json& value, std::string_view key) {
    static const json::Json NONE;
    if (!value.is_object()) return NONE;
    const auto found = value.find(key);
    return found == value.end() ? NONE : *found;
}

// Unsigned numbers are tested first because the integer test is true for them too. A count above
// the signed maximum gives 0 instead of wrapping to a negative one; fractions, texts and null give
// 0 as well.
std::int64_t signed_or_zero(const json::Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

// The first line of a prompt (a "\r" before its line feed dropped), cut to its first 80
// characters.
std::string task_line(const std::string& prompt) {
    std::string_view line = prompt;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t chars = 0;
    std::size_t cut = line.size();
    unicode::for_each_code_point(line, [&](char32_t, std::size_t offset, std::size_t) {
        // Counting starts at 0, so the 81st character arrives with chars at 80 and its byte offset
        // becomes the cut. A line of 80 characters or fewer is never cut, and no multi-byte
        // character is split.
        if (chars++ == TASK_DESCRIPTION_CHARS && cut == line.size()) cut = offset;
    });
    return std::string(line.substr(0, cut));
}

// An empty text counts as missing, so an empty description falls through to the agent type and
// then to the prompt's first line.
std::string task_description(const json::Json& input) {
    if (std::string description = text_of(input, "description"); !description.empty()) return description;
    if (std::string agent_type = text_of(input, "subagent_type"); !agent_type.empty()) return agent_type;
    return task_line(text_of(input, "prompt"));
}

// "mcp__<server>__<tool>", split at "__" into at most three parts; the tool keeps any further
// "__".
AgentItem mcp_item(std::string_view name, const std::string& id) {
    // Skips the five characters of "mcp__", which the caller has checked for.
    // "mcp__files__read__all" gives server "files" and tool "read__all"; "mcp__files" gives server
    // "files" and an empty tool.
    std::string_view rest = name.substr(5);
    const std::size_t split = rest.find("__");
    std::string server(rest.substr(0, split));
    std::string tool = split == std::string_view::npos ? "" : std::string(rest.substr(split + 2));
    return AgentItem{item::McpToolCall{id, std::move(server), std::move(tool), "completed"}};
}

// Missing or broken input becomes null instead of an error, so the call is still mapped to an
// item.
json::Json parse_tool_input(const std::string& partial_json) {
    if (partial_json.empty()) return nullptr;
    try {
        return json::parse_strict(partial_json);
    } catch (const std::exception&) {
        return nullptr;
    }
}

agent::SessionEvent agent_event(agent::AgentEvent value) {
    return agent::session_event::Event{std::move(value)};
}

// Empty before the first message_start and again after a result has closed the turn.
std::string current_turn(const ClaudeState& state) { return state.turn_id.value_or(""); }

std::int64_t block_index(const json::Json& event) { return signed_or_zero(member(event, "index")); }

void handle_stream_event(ClaudeState& state, const json::Json& event, const std::filesystem::path& cwd,
                         std::vector<agent::SessionEvent>& out) {
    const std::string type = agent::str_field(event, "type").value_or("");
    if (type == "message_start") {
        const json::Json& message = member(event, "message");
        const std::string turn_id = agent::str_field(message, "id").value_or("turn");
        state.turn_id = turn_id;
        // Block indexes belong to one message, so leftovers would mix with the new message's
        // blocks. The remembered tool calls stay, as they are keyed by their own ids and may still
        // be awaiting results.
        state.blocks.clear();
        state.model = agent::str_field(message, "model");
        out.push_back(agent_event({event::TurnStarted{turn_id}}));
    } else if (type == "content_block_start") {
        const json::Json& block = member(event, "content_block");
        const std::string block_type = agent::str_field(block, "type").value_or("");
        BlockAccum accum;
        accum.name = agent::str_field(block, "name");
        accum.id = agent::str_field(block, "id");
        // An unknown block type is treated as Text; if no text is added to it, it yields no item
        // at its stop.
        accum.kind = block_type == "thinking"   ? BlockKind::Thinking
                     : block_type == "tool_use" ? BlockKind::ToolUse
                                                : BlockKind::Text;
        state.blocks.insert_or_assign(block_index(event), std::move(accum));
    } else if (type == "content_block_delta") {
        const std::int64_t index = block_index(event);
        const std::string turn_id = current_turn(state);
        const json::Json& delta = member(event, "delta");
        const std::string delta_type = agent::str_field(delta, "type").value_or("");
        const auto block = state.blocks.find(index);
        if (delta_type == "text_delta" || delta_type == "thinking_delta") {
            const bool text = delta_type == "text_delta";
            std::string piece = agent::str_field(delta, text ? "text" : "thinking").value_or("");
            // A piece whose block was never started is still sent on as a delta, but it is not
            // gathered, so no completed item will follow it.
            if (block != state.blocks.end()) block->second.text += piece;
            // The same id is built again when the block stops, which ties these deltas to the
            // completed item.
            std::string id = item_id(turn_id, index);
            if (text) {
                out.push_back(agent_event({event::TextDelta{turn_id, std::move(id), std::move(piece)}}));
            } else {
                out.push_back(agent_event({event::ReasoningDelta{turn_id, std::move(id), std::move(piece)}}));
            }
        } else if (delta_type == "input_json_delta") {
            // The fragments are not valid JSON one by one, so they are joined here and parsed when
            // the block stops.
            if (block != state.blocks.end())
                block->second.partial_json += agent::str_field(delta, "partial_json").value_or("");
        }
    } else if (type == "content_block_stop") {
        const std::int64_t index = block_index(event);
        const auto block = state.blocks.find(index);
        if (block == state.blocks.end()) return;
        // Taken out of the map at once, so a repeated stop for the same index does nothing.
        BlockAccum accum = std::move(block->second);
        state.blocks.erase(block);
        // The id and the name are copied now because accum is moved from below.
        const std::optional<std::string> tool_use_id = accum.id;
        const std::string tool_name = accum.name.value_or("");
        const std::string turn_id = current_turn(state);
        std::optional<AgentItem> finished = finalize_block(std::move(accum), item_id(turn_id, index), cwd);
        if (!finished) return;
        // A call is only asked for here: whether it was refused, failed or ran is told by its
        // tool result, and the item is completed once, then, with that outcome.
        if (std::optional<AgentItem> asked =
                tool_use_id ? with_outcome(*finished, "inProgress") : std::nullopt) {
            // The tool result names the call by its tool-use id, not by block index, so that is
            // the key. The item inside keeps its own turn-and-index id.
            state.tool_items.insert_or_assign(*tool_use_id, *asked);
            state.tool_names.insert_or_assign(*tool_use_id, tool_name);
            out.push_back(agent_event({event::ItemStarted{turn_id, std::move(*asked)}}));
            return;
        }
        out.push_back(agent_event({event::ItemCompleted{turn_id, std::move(*finished)}}));
    }
}

void handle_system(ClaudeState& state, const json::Json& message, std::vector<agent::SessionEvent>& out) {
    if (agent::str_field(message, "subtype") != "init") return;
    // Announced only when it differs from the known id, so resuming a session under the same id
    // sends no event.
    if (auto session_id = agent::str_field(message, "session_id");
        session_id && session_id != state.session_id) {
        state.session_id = session_id;
        out.push_back(agent::session_event::ExternalThreadId{*session_id});
    }
    if (auto version = agent::str_field(message, "claude_code_version");
        version && version != state.cli_version) {
        state.cli_version = version;
        log::info(TARGET, "claude-code version {} (protocol verified against {})", *version,
                  VERIFIED_VERSION);
    }
}

void handle_user(ClaudeState& state, const json::Json& message, std::vector<agent::SessionEvent>& out) {
    const json::Json& content = member(member(message, "message"), "content");
    // Content given as plain text holds no tool results.
    if (!content.is_array()) return;
    for (const json::Json& block : content) {
        if (agent::str_field(block, "type") != "tool_result") continue;
        const std::optional<std::string> tool_use_id = agent::str_field(block, "tool_use_id");
        if (!tool_use_id) continue;
        const auto remembered = state.tool_items.find(*tool_use_id);
        // Calls without a status were completed when their block stopped and were not remembered,
        // so their results end here. So does a second result for the same call.
        if (remembered == state.tool_items.end()) continue;
        const json::Json& is_error = member(block, "is_error");
        std::string outcome = "completed";
        if (is_error.is_boolean() && is_error.get<bool>()) {
            // The refused callback may be unset, in which case an error counts as failed. It is
            // asked before the name is erased below, as it needs both the id and the name.
            const bool refused = state.refused && state.refused(*tool_use_id, state.tool_names[*tool_use_id]);
            outcome = refused ? "declined" : "failed";
        }
        // Copies the item with its outcome before the erase makes the iterator invalid.
        std::optional<AgentItem> ended = with_outcome(remembered->second, outcome);
        state.tool_items.erase(remembered);
        state.tool_names.erase(*tool_use_id);
        if (ended) out.push_back(agent_event({event::ItemCompleted{current_turn(state), std::move(*ended)}}));
    }
}

void handle_result(ClaudeState& state, const json::Json& message, std::vector<agent::SessionEvent>& out) {
    const json::Json& is_error = member(message, "is_error");
    const bool failed = is_error.is_boolean() && is_error.get<bool>();
    // Takes the turn id out of the state while keeping it for the events below, so later messages
    // do not join a closed turn.
    const std::string turn_id = std::exchange(state.turn_id, std::nullopt).value_or("");
    // Must come before TurnCompleted, so that no call is still shown in progress in a turn that
    // has ended.
    end_unanswered_calls(state, turn_id, out);
    if (failed) {
        if (std::optional<std::string> text = result_error_message(message)) {
            log::warn(TARGET, "claude: turn failed: {}", *text);
            // The error is shown as text of the turn. Block ids end in a number, so the ":error"
            // id cannot clash with one.
            out.push_back(agent_event({event::TextDelta{turn_id, turn_id + ":error", std::move(*text)}}));
        }
    }
    const json::Json& cost = member(message, "total_cost_usd");
    std::optional<double> total_cost;
    if (cost.is_number()) total_cost = cost.get<double>();
    // Without a usage object the reported cost is dropped too. The model is the one named by the
    // latest message_start, which is why it is reset only afterwards.
    std::optional<agent::TokenUsage> usage = map_usage(member(message, "usage"), state.model, total_cost);
    out.push_back(
        agent_event({event::TurnCompleted{turn_id, failed ? "failed" : "completed", std::move(usage)}}));
    state.blocks.clear();
    state.tool_items.clear();
    state.tool_names.clear();
    state.model.reset();
}

}  // namespace

// Turn "msg_1" and index 2 give "msg_1:2".
std::string item_id(std::string_view turn_id, std::int64_t index) {
    return std::string(turn_id) + ":" + std::to_string(index);
}

// Empty text or reasoning gives nullopt, so no blank item appears. A tool call gives an item even
// when its input is empty or unreadable.
std::optional<AgentItem> finalize_block(BlockAccum block, const std::string& item_id,
                                        const std::filesystem::path& cwd) {
    switch (block.kind) {
        case BlockKind::Text:
            if (block.text.empty()) return std::nullopt;
            return AgentItem{item::AgentMessage{item_id, std::move(block.text)}};
        case BlockKind::Thinking:
            if (block.text.empty()) return std::nullopt;
            return AgentItem{item::Reasoning{item_id, {std::move(block.text)}}};
        case BlockKind::ToolUse:
            break;
    }
    return map_tool_item(block.name, parse_tool_input(block.partial_json), item_id, cwd);
}

// The "completed" set here is a default: the stream handler replaces it with "inProgress" when the
// call has a tool-use id. Names are matched exactly, and a field missing from the input becomes an
// empty text.
AgentItem map_tool_item(const std::optional<std::string>& name, const json::Json& input,
                        const std::string& item_id, const std::filesystem::path& cwd) {
    const std::string tool = name.value_or("");
    if (tool == "Bash") {
        return AgentItem{
            item::Command{item_id, text_of(input, "command"), cwd.string(), "completed", {}, {}}};
    }
    if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit" ||
        tool == "Update") {
        return AgentItem{
            item::FileChange{item_id, "completed", {{text_of(input, "file_path"), "update", ""}}}};
    }
    if (tool == "Read")
        return AgentItem{item::Explore{item_id, "read", text_of(input, "file_path"), std::nullopt}};
    if (tool == "Glob" || tool == "Grep")
        return AgentItem{item::Explore{item_id, "search", text_of(input, "pattern"), std::nullopt}};
    if (tool == "LS") {
        std::string path = text_of(input, "path");
        return AgentItem{item::Explore{item_id, "list", path.empty() ? "." : std::move(path), std::nullopt}};
    }
    if (tool == "WebSearch" || tool == "WebFetch") {
        std::string query = text_of(input, "query");
        // Searches carry a query and fetches a url; the item has one field for either.
        if (query.empty()) query = text_of(input, "url");
        return AgentItem{item::WebSearch{item_id, std::move(query), "completed"}};
    }
    if (tool == "TodoWrite") {
        std::vector<agent::TodoEntry> items;
        const json::Json& todos = member(input, "todos");
        if (todos.is_array()) {
            for (const json::Json& entry : todos)
                items.push_back({text_of(entry, "content"), text_of(entry, "status")});
        }
        return AgentItem{item::Todos{item_id, std::move(items)}};
    }
    if (tool == "Task" || tool == "Agent") return AgentItem{item::Task{item_id, task_description(input)}};
    if (tool.starts_with("mcp__")) return mcp_item(tool, item_id);
    // A tool not known here is still shown, by its name alone.
    return AgentItem{item::Other{item_id, tool}};
}

// Reports the calls still waiting for a result as failed and then forgets them, so a second call
// adds no events.
void end_unanswered_calls(ClaudeState& state, const std::string& turn_id,
                          std::vector<agent::SessionEvent>& out) {
    for (const auto& entry : state.tool_items) {
        if (std::optional<AgentItem> ended = with_outcome(entry.second, "failed"))
            out.push_back(agent_event({event::ItemCompleted{turn_id, std::move(*ended)}}));
    }
    state.tool_items.clear();
    state.tool_names.clear();
}

// Works on a copy and leaves the original as it was. A nullopt means the item's kind has no
// status; the stream handler relies on this to tell calls that wait for a result from items to
// complete at once.
std::optional<AgentItem> with_outcome(const AgentItem& original, const std::string& status) {
    AgentItem ended = original;
    if (auto* command = std::get_if<item::Command>(&ended.value)) {
        command->status = status;
    } else if (auto* change = std::get_if<item::FileChange>(&ended.value)) {
        change->status = status;
    } else if (auto* search = std::get_if<item::WebSearch>(&ended.value)) {
        search->status = status;
    } else if (auto* call = std::get_if<item::McpToolCall>(&ended.value)) {
        call->status = status;
    } else if (auto* explore = std::get_if<item::Explore>(&ended.value)) {
        explore->status = status;
    } else {
        return std::nullopt;
    }
    return ended;
}

std::optional<AgentItem> mark_item_failed(const AgentItem& original) {
    return with_outcome(original, "failed");
}

// Returns nullopt only for null; any other value without the expected counts gives zeros. The
// total adds up the four counts: 10 input, 5 output, 100 cache write and 1000 cache read tokens
// make 1115.
std::optional<agent::TokenUsage> map_usage(const json::Json& usage, const std::optional<std::string>& model,
                                           std::optional<double> total_cost_usd) {
    if (usage.is_null()) return std::nullopt;
    agent::TokenUsage mapped;
    mapped.input_tokens = signed_or_zero(member(usage, "input_tokens"));
    mapped.output_tokens = signed_or_zero(member(usage, "output_tokens"));
    mapped.cache_write_tokens = signed_or_zero(member(usage, "cache_creation_input_tokens"));
    mapped.cache_read_tokens = signed_or_zero(member(usage, "cache_read_input_tokens"));
    mapped.total_tokens =
        mapped.input_tokens + mapped.output_tokens + mapped.cache_write_tokens + mapped.cache_read_tokens;
    mapped.model = model;
    mapped.reported_cost_usd = total_cost_usd;
    return mapped;
}

// Looks for a non-blank text in "result", then in "error", then falls back on the subtype:
// "error_max_turns" becomes "error max turns". A subtype of "success" explains no failure, so it
// gives nullopt and the failed turn ends without an error text.
std::optional<std::string> result_error_message(const json::Json& message) {
    for (const std::string_view key : {"result", "error"}) {
        if (auto text = agent::str_field(message, key)) {
            const std::string_view trimmed = unicode::trim_white_space(*text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    if (auto subtype = agent::str_field(message, "subtype")) {
        std::string words(unicode::trim_white_space(*subtype));
        if (words.empty() || words == "success") return std::nullopt;
        for (char& c : words) {
            if (c == '_') c = ' ';
        }
        return words;
    }
    return std::nullopt;
}

// "data:image/png;base64,AAAA" gives media type "image/png" and data "AAAA". Without a ";" the
// whole header is the media type, and without a comma the result is nullopt. The data is passed on
// undecoded.
std::optional<DataUrl> parse_data_url(std::string_view url) {
    if (!url.starts_with("data:")) return std::nullopt;
    const std::string_view rest = url.substr(5);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view header = rest.substr(0, comma);
    return DataUrl{std::string(header.substr(0, header.find(';'))), std::string(rest.substr(comma + 1))};
}

// Builds one message with the context first, then the turn's text, then its images. An image that
// is not a data URL is left out without an error.
std::string user_turn_line(const agent::command::Turn& turn) {
    json::Json content = json::Json::array();
    if (turn.context) content.push_back({{"type", "text"}, {"text", *turn.context}});
    content.push_back({{"type", "text"}, {"text", turn.text}});
    for (const std::string& image : turn.images) {
        std::optional<DataUrl> url = parse_data_url(image);
        if (!url) continue;
        content.push_back({{"type", "image"},
                           {"source",
                            {{"type", "base64"},
                             {"media_type", std::move(url->media_type)},
                             {"data", std::move(url->data)}}}});
    }
    const json::Json line = {{"type", "user"},
                             {"message", {{"role", "user"}, {"content", std::move(content)}}}};
    // Line breaks inside texts are escaped by dump, so the one added here is the only real one and
    // marks the end of the message.
    return line.dump() + "\n";
}

// Seeding the session id lets the init message be compared with the resumed id.
ClaudeState ClaudeState::from_resume(std::optional<std::string> resume) {
    ClaudeState state;
    state.session_id = std::move(resume);
    return state;
}

// One message may yield no events or several; a type not listed yields none and leaves the state
// unchanged.
std::vector<agent::SessionEvent> handle_message(ClaudeState& state, const json::Json& message,
                                                const std::filesystem::path& cwd) {
    std::vector<agent::SessionEvent> out;
    const std::string type = agent::str_field(message, "type").value_or("");
    if (type == "system") {
        handle_system(state, message, out);
    } else if (type == "stream_event") {
        handle_stream_event(state, member(message, "event"), cwd, out);
    } else if (type == "user") {
        handle_user(state, message, out);
    } else if (type == "result") {
        handle_result(state, message, out);
    }
    return out;
}

}  // namespace pelko::claude
