#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

// Heartbeat rounds: unattended agent rounds of a task of kind "heartbeat", whose reply is the
// silent token "HEARTBEAT_OK" when there is nothing to say and an alert otherwise, and the
// bookkeeping of the runs in flight and of the last alert delivered per task.
namespace pelko::heartbeat {

// The characters trimmed around a token: every Unicode White_Space character and
// ! # * , . : ; _ `.
bool is_token_dressing(char32_t c);

// The text without the dressing characters at both ends.
std::string_view trim_token_dressing(std::string_view text);

// The byte length of `first`, one separator (a blank, "-" or "_") and `second` when they
// stand at the start of `text`, letters compared without regard to ASCII case and the match
// ending on a character boundary; none otherwise.
std::optional<std::size_t> token_len_at_start_of(std::string_view text, std::string_view first,
                                                 std::string_view second);

// The alert of a reply: none when the reply is blank, or when it carries the silent token at
// its start or end beside at most 300 characters of remark; the text beside the token when
// that is longer; the trimmed reply when it carries no token at either end.
std::optional<std::string> strip_heartbeat_token(std::string_view reply);

// The alert's words joined by single blanks and lower-cased, so that alerts differing only
// in spacing or case compare equal.
std::string normalize_alert(std::string_view alert);

// Whether the text begins with the silent token.
bool token_len_at_start(std::string_view text);

// ---- The checklist ----

// One item of a checklist, in order of appearance.
struct ChecklistItem {
    // The item as written, without bullet, checkbox and period marker.
    std::string text;
    // The first 24 hexadecimal digits of the SHA-256 of the text in normal form.
    std::string hash;
    // The period of a periodic item in seconds; none for an item due every round.
    std::optional<std::uint64_t> every;

    bool operator==(const ChecklistItem&) const = default;
};

// The checklist file's name.
inline constexpr const char* CHECKLIST_FILE = "HEARTBEAT.md";
// Only this many leading bytes of a checklist are read for items.
inline constexpr std::size_t CHECKLIST_CAP = 16'384;

// The default checklist of a home project (with a channel) and of the personal agent.
extern const std::string_view PROJECT_CHECKLIST;
extern const std::string_view PERSONAL_CHECKLIST;

// The stable key of an item: the hash of its words in normal form.
std::string item_hash(std::string_view text);

// The items of a checklist text. An indented line that does not begin a bullet continues the
// item above it; never fails.
std::vector<ChecklistItem> parse_checklist(std::string_view text);

// Writes the default text (the project's with `with_channel`, else the personal one) when
// nothing exists at `path`, creating its folders; throws the system's error.
void seed_checklist(const std::filesystem::path& path, bool with_channel);

// `HEARTBEAT.md` beside the home project's `.agents/AGENTS.md`; touches no file.
std::filesystem::path home_heartbeat_path(const db::Pool& pool, const std::string& home_project_id);

// `HEARTBEAT.md` in the personal agent home of the workspace; touches no file.
std::filesystem::path personal_heartbeat_path(const db::Pool& pool, const std::string& workspace_id);

// The checklist of the home project bound to the cloud channel through its cached project
// uid; throws "heartbeat channel has no cached project_uid" or "no local home project for
// project_uid {}".
std::filesystem::path project_heartbeat_path(const db::Pool& pool, const std::string& channel_id);

// ---- The round's bookkeeping ----

// What one round has to do.
struct HeartbeatWork {
    std::filesystem::path checklist_path;
    // The items due this round, in checklist order.
    std::vector<ChecklistItem> due;
    // The channel's new messages, formatted; none when none is worth showing.
    std::optional<std::string> new_messages;
    // The channel sequence number to store once the round is recorded.
    std::int64_t cursor = 0;
    bool checklist_exists = false;
};

// At most this many new channel messages are shown in a round.
inline constexpr int MAX_NEW_MESSAGES = 50;

// Reads the task's cursor, the channel's end and the checklist, and decides what is due; the
// task's first round stores its cursor at the channel's end. Throws database errors.
HeartbeatWork preflight(const db::Pool& pool, const std::string& task_id,
                        const std::optional<std::string>& channel_id, const std::filesystem::path& checklist);

// The user prompt of a round, with the local time now.
std::string build_prompt(const HeartbeatWork& work);

// The block appended to the developer instructions of every round.
extern const std::string_view HEARTBEAT_BLOCK;

// Records the run in flight, which finalisation looks up; throws database errors.
void record_dispatch(const db::Pool& pool, const std::string& task_run_id, const std::string& task_id,
                     const std::optional<std::string>& channel_id);

// Records, in one transaction, what a round whose turn has started has shown: the cursor and
// the periodic items handed over. Throws database errors.
void record_shown(const db::Pool& pool, const std::string& task_id, const HeartbeatWork& work);

// Moves the task's cursor forward (never back) and stamps the round; throws database errors.
void touch_cursor(db::Connection& connection, const std::string& task_id, std::int64_t seq);
void touch_cursor(const db::Pool& pool, const std::string& task_id, std::int64_t seq);

// The task's remembered thread when it is still there and not archived.
std::optional<std::string> persistent_thread(const db::Pool& pool, const std::string& task_id);

// Remembers the thread that carries the task's rounds.
void remember_thread(const db::Pool& pool, const std::string& task_id, const std::string& thread_id);

// Forgets the run in flight.
void forget_run(const db::Pool& pool, const std::string& task_run_id);

// What a completed heartbeat turn delivers.
struct HeartbeatOutcome {
    enum class Kind {
        // The run is not a heartbeat round.
        NotHeartbeat,
        // Nothing to deliver: the token, or the alert delivered in the last 24 hours.
        Silent,
        // `alert` is to be delivered.
        Alert,
    };
    Kind kind = Kind::NotHeartbeat;
    std::string alert;
};

// Ends the heartbeat run whose turn completed with `reply`: forgets the run and decides
// whether its alert is new, remembering a new one (in normal form) with the time. Throws
// database errors.
HeartbeatOutcome finalize(const db::Pool& pool, const std::string& task_run_id, std::string_view reply);

}  // namespace pelko::heartbeat
