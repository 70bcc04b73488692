#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/driver.hpp"
#include "tools/mcp_native.hpp"
#include "util/json.hpp"

// The Claude Code engine: one child in print mode with stream-json on both sides for the whole
// session, the files it takes its tool servers, hook, sandbox and skills from, and the mapping
// of its output to agent events.
namespace pelko::claude {

class ClaudeCodeDriver : public agent::AgentDriver {
public:
    // `leading_args` go right after the program, before the session's own arguments.
    explicit ClaudeCodeDriver(std::filesystem::path binary, std::vector<std::string> leading_args = {});

    const std::filesystem::path& binary() const { return binary_; }
    const std::vector<std::string>& leading_args() const { return leading_args_; }

    void run_session(agent::SessionOptions options, agent::CommandReceiver commands,
                     agent::EventSender events) override;

private:
    std::filesystem::path binary_;
    std::vector<std::string> leading_args_;
};

// The note appended to every session's system prompt, after the developer instructions.
extern const std::string_view ASK_USER_NOTE;

// The hooked built-in tools: only these pass through the approval hook.
inline constexpr std::string_view HOOK_MATCHER =
    "Read|Grep|Glob|Bash|Edit|Write|MultiEdit|NotebookEdit|WebFetch|WebSearch|Task";

// Silence in the middle of a turn that ends the session.
inline constexpr std::chrono::seconds SILENCE_LIMIT{900};
inline constexpr std::chrono::seconds TICK{30};
// Output lines longer than this are read and then dropped.
inline constexpr std::size_t MAX_LINE_BYTES = 4'000'000;

// ---- Output mapping -------------------------------------------------------------------------

enum class BlockKind { Text, Thinking, ToolUse };

// One content block of the assistant message being streamed.
struct BlockAccum {
    // The text pieces of a text block, or the thinking pieces of a thinking block.
    std::string text;
    // The tool input's pieces of a tool-use block.
    std::string partial_json;
    std::optional<std::string> name;
    // The tool-use id.
    std::optional<std::string> id;
    BlockKind kind = BlockKind::Text;
};

// The turn id, a colon and the block index in decimal.
std::string item_id(std::string_view turn_id, std::int64_t index);

// The item of a finished block; nothing for a text or thinking block without text.
std::optional<agent::AgentItem> finalize_block(BlockAccum block, const std::string& item_id,
                                               const std::filesystem::path& cwd);

// The item of a tool call, by its tool name (none for a block without one). `input` is the
// parsed tool input, null when it never arrived or did not parse.
agent::AgentItem map_tool_item(const std::optional<std::string>& name, const json::Json& input,
                               const std::string& item_id, const std::filesystem::path& cwd);

// The item with status "failed"; nothing for a kind that cannot fail (only commands, file
// changes, web searches, tool-server calls and reads can).
std::optional<agent::AgentItem> mark_item_failed(const agent::AgentItem& item);
// The item with the given status ("inProgress", "completed", "failed", "declined"); nothing for a
// kind that cannot fail.
std::optional<agent::AgentItem> with_outcome(const agent::AgentItem& item, const std::string& status);

struct ClaudeState;
// Completes as failed every call of the turn whose tool result never came (the turn ended or was
// interrupted first): it stays in the history as asked for, and nothing says it ran.
void end_unanswered_calls(ClaudeState& state, const std::string& turn_id,
                          std::vector<agent::SessionEvent>& out);

// A result message's usage (null or absent: nothing); counts that are not signed 64-bit
// integers count 0.
std::optional<agent::TokenUsage> map_usage(const json::Json& usage, const std::optional<std::string>& model,
                                           std::optional<double> total_cost_usd);

// The text a failed result message shows: its "result", else its "error", else its subtype
// in words; nothing when none says anything.
std::optional<std::string> result_error_message(const json::Json& message);

struct DataUrl {
    // May be empty.
    std::string media_type;
    // Everything after the first comma, unchanged.
    std::string data;
};
std::optional<DataUrl> parse_data_url(std::string_view url);

// The input line of one turn, newline included.
std::string user_turn_line(const agent::command::Turn& turn);

// What the output reader keeps between lines.
struct ClaudeState {
    // Starts as the resume cursor; replaced by each differing id of a system init message.
    std::optional<std::string> session_id;
    // The assistant message in flight: a turn is in progress exactly while this is set.
    std::optional<std::string> turn_id;
    std::optional<std::string> cli_version;
    std::optional<std::string> model;
    std::map<std::int64_t, BlockAccum> blocks;
    // Tool calls asked for and not yet answered by their tool result, by tool-use id.
    std::map<std::string, agent::AgentItem> tool_items;
    // The tool names of those items, by tool-use id.
    std::map<std::string, std::string> tool_names;
    // Whether a failed tool call (tool-use id, tool name) was refused rather than run: by the
    // approval gate or by the session's switched-off tools. Unset: every failure counts as failed.
    std::function<bool(const std::string&, const std::string&)> refused;

    static ClaudeState from_resume(std::optional<std::string> resume);
};

// The session events one output message gives (in order), the state moved on.
std::vector<agent::SessionEvent> handle_message(ClaudeState& state, const json::Json& message,
                                                const std::filesystem::path& cwd);

// ---- Session files --------------------------------------------------------------------------

// One written file of a session; dropping it deletes the file, ignoring errors.
class TempConfig {
public:
    explicit TempConfig(std::filesystem::path path) : path_(std::move(path)) {}
    TempConfig(TempConfig&& other) noexcept;
    TempConfig& operator=(TempConfig&& other) noexcept;
    TempConfig(const TempConfig&) = delete;
    TempConfig& operator=(const TempConfig&) = delete;
    ~TempConfig();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The skills plugin folder of a session; dropping it deletes the folder and its links (not
// the skills they point at), ignoring errors.
class TempPluginDir {
public:
    explicit TempPluginDir(std::filesystem::path path) : path_(std::move(path)) {}
    TempPluginDir(TempPluginDir&& other) noexcept;
    TempPluginDir& operator=(TempPluginDir&& other) noexcept;
    TempPluginDir(const TempPluginDir&) = delete;
    TempPluginDir& operator=(const TempPluginDir&) = delete;
    ~TempPluginDir();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The private folder of the session files: the runtime folder, else "<app data>/run".
// Throws Error when it cannot be made or fails its check.
std::filesystem::path session_files_dir();

// Writes `value` as compact JSON, keys sorted, to "<dir>/<prefix>-<thread id>.json", created
// new with mode 0600 after any file of that name is deleted. Throws Error
// ("creating claude {prefix} config").
TempConfig write_temp_config(const std::filesystem::path& dir, std::string_view prefix,
                             const std::string& thread_id, const json::Json& value);

// The file holding the hook's "Authorization: Bearer <token>" header line, so the token never
// reaches a command line: "<dir>/tavlin-hook-<thread id>.header", mode 0600. Throws Error.
TempConfig write_hook_header(const std::filesystem::path& dir, const std::string& thread_id,
                             const std::string& token);

// The PreToolUse hook entry: curl, run without a shell, posting the hook input to the tool
// server's "/agent-approve" with the header read from `header_file`.
json::Json approval_hook_entry(std::uint16_t port, const std::filesystem::path& header_file);

// The plugin folder "<dir>/tavlin-skills-<thread id>" with a link per skill of the skill
// folders (the first skill of a name wins); nothing when no skill could be linked. Never fails.
std::optional<TempPluginDir> materialize_skill_plugin(const std::filesystem::path& dir,
                                                      const std::string& thread_id,
                                                      const std::string& plugin_name,
                                                      const std::vector<std::filesystem::path>& skill_dirs);

// "mcp__<server>__<tool>" for every switched-off tool of the session's tool servers.
std::set<std::string> disabled_tool_names(const std::vector<agent::McpServerSpec>& servers);

// The session loop of run_session, given the tool server's loopback for the session (none
// when the server is not running): returns when the session ended well, throws Error when it
// failed.
void claude_session_loop(const std::filesystem::path& binary, const std::vector<std::string>& leading_args,
                         agent::SessionOptions options, agent::CommandReceiver commands,
                         agent::EventSender events, std::optional<mcp_native::Loopback> loopback);

}  // namespace pelko::claude
