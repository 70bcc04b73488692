/*
 * Runs the text and bookkeeping side of a periodic agent round: it reads a Markdown checklist,
 * selects what is due, builds the prompt and decides whether the reply is an alert or silence.
 * preflight gathers a HeartbeatWork, build_prompt words it, and record_shown stamps its items and
 * moves the message cursor. record_dispatch marks a task run as a heartbeat, and finalize consumes
 * that mark when the reply arrives. The shared state lives in heartbeat_state, heartbeat_items and
 * heartbeat_runs; preflight creates the state row that remember_thread and finalize can only
 * update. normalize_alert serves both repeat detection and the item hashes, so a change to it
 * affects both.
 */
#include "project_agents/heartbeat.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <limits>
#include <system_error>

#include "agent/manager.hpp"
#include "capabilities/skills.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::heartbeat {
namespace {

// The token is matched as two words with one separator between them, so "HEARTBEAT_OK", "heartbeat
// ok" and "Heartbeat-OK" all count.
constexpr std::string_view TOKEN_FIRST = "heartbeat";
constexpr std::string_view TOKEN_SECOND = "ok";
// 9 bytes for the first word, 1 for the separator and 2 for the second; it has to change together
// with the two words.
constexpr std::size_t TOKEN_BYTES = 12;
// A remark of at most this many characters beside the token still counts as silence.
constexpr std::size_t MAX_SILENT_REMARK = 300;
// Marks that may surround the token without making it a remark, so "**HEARTBEAT_OK**." still
// counts as bare.
constexpr std::string_view DRESSING_MARKS = "!#*,.:;_`";

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Works without the locale and leaves bytes outside A to Z, including those of multi-byte
// characters, unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(word[i])) return false;
    }
    return true;
}

// The code point that ends just before `end`, and where it starts.
char32_t previous_code_point(std::string_view text, std::size_t end, std::size_t& start) {
    // `end` must be above 0, or the subtraction wraps. The walk back covers at most four bytes,
    // the longest UTF-8 sequence: for a two-byte character ending at 2, `start` goes from 1 to 0.
    start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t at = start;
    return unicode::detail::next_code_point(text, at);
}

// The text without the leading and trailing code points for which `drop` holds.
template <class P>
std::string_view trim_if(std::string_view text, P&& drop) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!drop(unicode::detail::next_code_point(text, next))) break;
        begin = next;
    }
    // The back scan stops at `begin`, so a text made up only of dropped code points gives an empty
    // view. The result points into `text` and must not outlive its storage.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = 0;
        if (!drop(previous_code_point(text, end, start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Counts code points, not bytes, so the limit on a remark does not depend on the script it is
// written in.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    unicode::for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// Looks at the start only: "heartbeat_okay" passes too, so strip_heartbeat_token checks the
// character that follows.
bool is_token_at_start(std::string_view text) {
    return token_len_at_start_of(text, TOKEN_FIRST, TOKEN_SECOND) == TOKEN_BYTES;
}

std::string_view trim_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(unicode::detail::next_code_point(text, next))) break;
        begin = next;
    }
    return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = 0;
        if (!is_white_space(previous_code_point(text, end, start))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_both(std::string_view text) { return trim_if(text, is_white_space); }

// Matched exactly, in lower case and with no space before the colon; another spelling stays part
// of the item's text.
constexpr std::string_view MARKER = "[every:";
constexpr std::uint64_t DAY_SECONDS = 86'400;
constexpr std::uint64_t HOUR_SECONDS = 3'600;

// The period of a valid "[every: N d|h]" marker in seconds, saturating at the largest value;
// none for anything else.
std::optional<std::uint64_t> marker_period(std::string_view inside) {
    // `inside` is what stands between the colon and the closing bracket. " 2 h" is trimmed to "2
    // h", the last letter gives 3,600 seconds, the count is 2 and the period is 7,200.
    inside = trim_both(inside);
    if (inside.empty()) return std::nullopt;
    std::uint64_t unit = 0;
    switch (inside.back()) {
        case 'd':
        case 'D':
            unit = DAY_SECONDS;
            break;
        case 'h':
        case 'H':
            unit = HOUR_SECONDS;
            break;
        default:
            return std::nullopt;
    }
    std::string_view count = trim_both(inside.substr(0, inside.size() - 1));
    // std::from_chars accepts no plus sign, so one is removed here. The digit test below then
    // refuses a minus, a second plus and inner spaces.
    if (count.starts_with('+')) count.remove_prefix(1);
    if (count.empty()) return std::nullopt;
    for (char c : count)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    // A count too large for 64 bits makes the marker invalid, unlike a valid count whose product
    // is too large, which saturates below.
    if (error != std::errc() || end != count.data() + count.size()) return std::nullopt;
    // Dividing the maximum tests for overflow before the multiplication can wrap.
    if (value > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::numeric_limits<std::uint64_t>::max();
    return value * unit;
}

// The item of one body (bullet and checkbox gone, continuations joined); none when it is empty.
std::optional<ChecklistItem> item_of(std::string_view body) {
    body = trim_end(body);
    ChecklistItem item;
    // The last marker is taken, and it counts only when the body ends with "]"; a marker in
    // mid-sentence is plain text.
    const std::size_t marker = body.rfind(MARKER);
    std::optional<std::uint64_t> every;
    // In "Check mail [every: 1d]" the marker is at 11 and the size is 22, so 3 bytes from offset
    // 18 are passed: " 1d". The length cannot wrap, because the closing bracket lies after the
    // marker text.
    if (marker != std::string_view::npos && body.ends_with(']'))
        every = marker_period(body.substr(marker + MARKER.size(), body.size() - 1 - marker - MARKER.size()));
    if (every) {
        item.text = std::string(trim_end(body.substr(0, marker)));
        item.every = every;
    } else {
        // An invalid marker is kept as written, and without a period the item is due every round.
        item.text = std::string(body);
    }
    // A body that is nothing but a valid marker ends up here with no text.
    if (item.text.empty()) return std::nullopt;
    // The hash leaves the marker out, so changing "[every: 1d]" to "[every: 2d]" keeps the record
    // of when the item was last done, while new wording starts a new record.
    item.hash = item_hash(item.text);
    return item;
}

// The body of an item line, or none for a line that is not one; `ignored` tells an item line
// that gives no item (a ticked or empty one), whose continuations go with it.
std::optional<std::string> item_body(std::string_view line, bool& ignored) {
    ignored = false;
    // Indentation before the bullet is accepted, so a nested bullet is an item of its own and not
    // a continuation of its parent.
    const std::string_view start = trim_start(line);
    if (!start.starts_with("- ") && !start.starts_with("* ")) return std::nullopt;
    std::string_view body = trim_start(start.substr(2));
    if (body.size() > 2) {
        // "- [ ] Water plants" gives "Water plants". A ticked line still returns a body, because
        // the caller must see that a new item starts there and close the one before.
        if (body.starts_with("[ ]")) {
            body = trim_start(body.substr(3));
            if (body.empty()) ignored = true;
        } else if (body.starts_with("[x]") || body.starts_with("[X]")) {
            ignored = true;
        }
    }
    if (body.empty()) ignored = true;
    return std::string(body);
}

// The local time as RFC 3339 with its numeric offset.
std::string local_rfc3339(std::int64_t unix_seconds) {
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    // localtime_r fills a local struct; localtime would share one static buffer between threads.
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff counts seconds east of UTC. The sign is printed apart from the magnitude so that
    // the minutes stay positive: -12,600 becomes "-03:30".
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

// A limit in bytes on the trimmed message; the ellipsis comes on top of it.
constexpr std::size_t MESSAGE_CAP = 2'000;
// The largest period the time arithmetic holds; a longer one counts as an hour.
constexpr std::uint64_t LONGEST_PERIOD = 9'223'372'036'854'775;

// Any author type other than "agent" is labelled "User".
std::string shown_message(std::string_view author_type, std::string_view content) {
    const std::string_view trimmed = trim_both(content);
    std::string text(unicode::utf8_prefix(trimmed, MESSAGE_CAP));
    if (trimmed.size() > MESSAGE_CAP) text += "\u2026";
    return fmt::format("{}: {}", author_type == "agent" ? "Project Agent" : "User", text);
}

}  // namespace

// Despite the name, the answer is yes or no, and what follows the token is not looked at.
bool token_len_at_start(std::string_view text) { return is_token_at_start(text); }

// Starting content for a checklist without a channel. parse_checklist finds two items in it, as
// headings and the rules are not bullets: the first is due every round, the second once a day. The
// marker may stand on a continuation line because lines are joined before it is read.
const std::string_view PERSONAL_CHECKLIST =
    "# Heartbeat checklist\n"
    "\n"
    "Rules: only act when genuinely useful. When in doubt, reply exactly HEARTBEAT_OK \u2014 the bare\n"
    "token, nothing else around it.\n"
    "Never repeat an alert you already sent. Keep this file updated: add commitments\n"
    "you are asked to remember; remove one-off items once done.\n"
    "\n"
    "## Every heartbeat\n"
    "\n"
    "- Follow up on any commitment in this file that is due; remove it once\n"
    "  done.\n"
    "\n"
    "## Periodic\n"
    "\n"
    "- Review the tools and skills you have access to; note anything new you\n"
    "  could put to use. [every: 1d]\n";

// The variant for a heartbeat with a channel: its first item asks for a look at the new messages
// that preflight collects.
const std::string_view PROJECT_CHECKLIST =
    "# Heartbeat checklist\n"
    "\n"
    "Rules: only act when genuinely useful. When in doubt, reply exactly HEARTBEAT_OK \u2014 the bare\n"
    "token, nothing else around it.\n"
    "Never repeat an alert you already sent. Keep this file updated: add commitments\n"
    "people ask you to remember; remove one-off items once done.\n"
    "\n"
    "## Every heartbeat\n"
    "\n"
    "- Review the new channel messages in the prompt. If there is an unanswered\n"
    "  question or a task you can genuinely help with, act on it or offer\n"
    "  help \u2014 briefly.\n"
    "\n"
    "## Periodic\n"
    "\n"
    "- Review the tools and skills you have access to; note anything new you\n"
    "  could put to use for this project. [every: 1d]\n";

// The token spelled here is the one strip_heartbeat_token recognises; changing one without the
// other would turn silent rounds into alerts.
const std::string_view HEARTBEAT_BLOCK =
    "\n\n## Heartbeat\n\n"
    "You are running a periodic autonomous heartbeat \u2014 no human asked for this round and nobody is "
    "watching live. Work through the checklist and the channel window in the prompt. Only act or speak when "
    "genuinely useful; when in doubt, stay silent. If nothing needs the team's attention (including rounds "
    "where you only did checklist housekeeping), your LAST message must be exactly HEARTBEAT_OK \u2014 the "
    "bare token as the whole message, with NO other words around it. Do not summarize what you checked, do "
    "not say \"all quiet\", do not explain: any extra text turns a silent round into a visible notification. "
    "Otherwise your last message is a concise alert \u2014 the system delivers it automatically; do NOT call "
    "any channel-posting tool yourself. Never repeat an alert you already sent in a previous round.\n";

// Case and spacing do not matter: "Call  Bob" and "call bob" share a hash. It is the key in
// heartbeat_items, so another normalisation or length would make stored periodic items look never
// done.
std::string item_hash(std::string_view text) {
    return sha256::hex_digest(normalize_alert(text)).substr(0, 24);
}

std::vector<ChecklistItem> parse_checklist(std::string_view text) {
    // Text beyond the cap is not parsed, so an item that crosses it is cut short.
    text = unicode::utf8_prefix(text, CHECKLIST_CAP);
    std::vector<ChecklistItem> items;
    // The item being read, joined with its continuation lines so far (a flag beside a plain
    // string: GCC 12 misreads an optional string moved into here as maybe uninitialised).
    std::string body;
    // `reading` says that an item is open, `ignored` that it will be dropped when closed. An
    // ignored item still takes in its continuation lines, so they do not end up in another item.
    bool reading = false;
    bool ignored = false;
    // Closes the open item, if there is one. `ignored` needs no reset, as each opening line sets
    // it anew.
    const auto flush = [&] {
        if (reading && !ignored)
            if (std::optional<ChecklistItem> item = item_of(body)) items.push_back(std::move(*item));
        reading = false;
        body.clear();
    };
    std::size_t start = 0;
    // With `<=` the position just after a final newline gets one more turn, which the empty-line
    // test ends. A last line without a newline is parsed and then moves `start` past the size.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;
        if (last && line.empty()) break;

        bool line_ignored = false;
        if (std::optional<std::string> opened = item_body(line, line_ignored)) {
            flush();
            body = std::move(*opened);
            reading = true;
            ignored = line_ignored;
            continue;
        }
        const std::string_view content = trim_both(line);
        const bool indented = !line.empty() && trim_start(line).size() < line.size();
        // A continuation must be indented and not blank: "- Ask Bob" followed by "  about it"
        // gives "Ask Bob about it".
        if (reading && indented && !content.empty()) {
            body = std::string(trim_end(body)) + " " + std::string(content);
            continue;
        }
        // A blank line, a heading or unindented text closes the item, so an indented paragraph
        // after a blank line belongs to none.
        flush();
    }
    flush();
    return items;
}

// Writes the starting checklist only where nothing exists yet, so commitments already added to the
// file are kept.
void seed_checklist(const std::filesystem::path& path, bool with_channel) {
    std::error_code error;
    // A failed existence test counts as absence.
    if (std::filesystem::exists(path, error)) return;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) throw Error(fmt::format("create {}: {}", path.parent_path().string(), error.message()));
    }
    atomic_file::replace_contents(path, with_channel ? PROJECT_CHECKLIST : PERSONAL_CHECKLIST);
}

// The checklist lies beside the project's AGENTS.md; if that path has no folder part, the bare
// file name is used.
std::filesystem::path home_heartbeat_path(const db::Pool& pool, const std::string& home_project_id) {
    const std::filesystem::path agents_md = agent::project_agents_md_path(pool, home_project_id);
    return agents_md.has_parent_path() ? agents_md.parent_path() / CHECKLIST_FILE
                                       : std::filesystem::path(CHECKLIST_FILE);
}

std::filesystem::path personal_heartbeat_path(const db::Pool& pool, const std::string& workspace_id) {
    return skills::personal_agents_home(pool, workspace_id) / CHECKLIST_FILE;
}

// Goes from the channel to its project uid and from there to a local home project, and throws when
// either step finds nothing usable.
std::filesystem::path project_heartbeat_path(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view PROJECT_UID = R"(select project_uid from channel_cache where id = $1)";
    static constexpr std::string_view HOME = R"(select id from home_projects where project_uid = $1)";
    db::Result uid = pool.acquire()->exec(PROJECT_UID, {db::param(channel_id)});
    // A channel that is not cached and one cached without a uid end in the same error.
    if (uid.rows() == 0 || !uid.get(0, 0)) throw Error("heartbeat channel has no cached project_uid");
    const std::string project_uid = uid.text(0, 0);
    db::Result home = pool.acquire()->exec(HOME, {db::param(project_uid)});
    // Only a home project the round may work on (workspace::RowWork): one of another
    // organisation's workspace that shares the uid is none of this channel's.
    for (int row = 0; row < home.rows(); ++row) {
        // The first row that can be reached wins; the others are not looked at.
        if (workspace::RowWork(pool, home.text(row, 0)).reached())
            return home_heartbeat_path(pool, home.text(row, 0));
    }
    throw Error(fmt::format("no local home project for project_uid {}", project_uid));
}

// Collects what a round would work on. Apart from creating the state row it writes nothing: items
// and cursor move only in record_shown, so a round that is prepared but not recorded finds the
// same items due again.
HeartbeatWork preflight(const db::Pool& pool, const std::string& task_id,
                        const std::optional<std::string>& channel_id,
                        const std::filesystem::path& checklist) {
    static constexpr std::string_view STATE =
        R"(select last_run_at, last_seen_seq from heartbeat_state where task_id = $1)";
    static constexpr std::string_view MAX_SEQ =
        R"(select max(channel_seq) from channel_messages_cache where channel_id = $1)";
    static constexpr std::string_view FIRST =
        R"(insert into heartbeat_state (task_id, last_seen_seq) values ($1, $2) on conflict (task_id) do nothing)";
    // The time is read as whole microseconds, so the period is judged on this program's clock.
    static constexpr std::string_view ITEM =
        R"(select (extract(epoch from last_done_at) * 1000000)::bigint from heartbeat_items where task_id = $1 and item_hash = $2)";
    static constexpr std::string_view MESSAGES =
        R"(select channel_seq, author_type, content from channel_messages_cache where channel_id = $1 and channel_seq > $2 and state in ('sent', 'done') order by channel_seq desc limit $3)";

    db::Lease connection = pool.acquire();
    db::Result state = connection->exec(STATE, {db::param(task_id)});
    const bool first_round = state.rows() == 0;
    const std::int64_t last_seen = first_round ? 0 : state.int64(0, 1);
    std::int64_t max_seq = 0;
    if (channel_id) {
        // max() answers one row even for a channel without messages, with a null in it; max_seq
        // then stays 0.
        db::Result max = connection->exec(MAX_SEQ, {db::param(*channel_id)});
        if (max.rows() > 0 && max.get(0, 0)) max_seq = max.int64(0, 0);
    }
    // The first round starts at the newest message, so old history is not presented as new. With a
    // highest number of 57 the row stores 57, and later rounds show messages from 58 on.
    if (first_round) connection->exec(FIRST, {db::param(task_id), db::param(max_seq)});

    HeartbeatWork work;
    work.checklist_path = checklist;
    std::string text;
    try {
        std::error_code error;
        // A folder or a missing file reads as a checklist that does not exist yet.
        if (!std::filesystem::is_regular_file(checklist, error)) throw Error("not a file");
        text = atomic_file::read_contents(checklist);
        // Set only after the read has succeeded, so an unreadable file counts as missing, just
        // like an absent one.
        work.checklist_exists = true;
    } catch (const std::exception&) {
        text.clear();
    }

    const std::int64_t now_us = clock::current()->unix_seconds() * 1'000'000;
    for (ChecklistItem& item : parse_checklist(text)) {
        // An item without a period is due every round; one with a period is due when it has no
        // stamp or the stamp is old enough. At "[every: 1d]" an item shown 23 hours ago is
        // skipped.
        if (item.every) {
            db::Result done = connection->exec(ITEM, {db::param(task_id), db::param(item.hash)});
            if (done.rows() > 0) {
                const std::uint64_t period = *item.every > LONGEST_PERIOD ? HOUR_SECONDS : *item.every;
                const std::int64_t since = now_us - done.int64(0, 0);
                if (since < static_cast<std::int64_t>(period) * 1'000'000) continue;
            }
        }
        work.due.push_back(std::move(item));
    }

    // Taking the larger value keeps the cursor from going back when the cache holds only older
    // messages than those already seen.
    work.cursor = std::max(last_seen, max_seq);
    if (channel_id && last_seen < max_seq && !first_round) {
        // The query takes the newest messages up to the limit. Older ones beyond it are left out
        // of the prompt, though the cursor moves past them as well.
        db::Result rows = connection->exec(
            MESSAGES, {db::param(*channel_id), db::param(last_seen), db::param(MAX_NEW_MESSAGES)});
        // A window holding only the agent's own messages gives no new messages, so the agent is
        // not prompted to answer itself.
        bool someone_else = false;
        for (int row = 0; row < rows.rows(); ++row)
            if (rows.text_view(row, 1) != "agent") someone_else = true;
        if (someone_else) {
            std::string shown;
            // The rows come newest first because of the limit; walking backwards puts them in
            // reading order. A null content shows as empty text.
            for (int row = rows.rows() - 1; row >= 0; --row) {
                if (!shown.empty()) shown += "\n\n";
                shown += shown_message(rows.text_view(row, 1), rows.get_view(row, 2).value_or(""));
            }
            work.new_messages = std::move(shown);
        }
    }
    return work;
}

// Words the work for the agent without touching the database. Items are printed by text only, so
// neither the period nor the hash appears.
std::string build_prompt(const HeartbeatWork& work) {
    std::string prompt =
        "Heartbeat check. Work through your checklist items below and the new channel messages (if any). Do "
        "only what the checklist asks; do not infer or repeat old tasks from prior conversations. If nothing "
        "needs attention, your ENTIRE reply must be exactly HEARTBEAT_OK \u2014 the bare token, no sentence "
        "before or after it, no summary of what you checked.\n\n";
    prompt += fmt::format(
        "Your checklist file: {} \u2014 keep it updated (add commitments people ask you to remember, remove "
        "finished one-off items).{}\n\n",
        work.checklist_path.string(),
        work.checklist_exists
            ? ""
            : " It does not exist yet; create it if you take on recurring checks or commitments.");
    prompt += "## Due checklist items\n\n";
    for (const ChecklistItem& item : work.due) prompt += "- " + item.text + "\n";
    if (work.due.empty()) prompt += "(none this round)\n";
    prompt += "\n## New channel messages since last heartbeat\n\n";
    prompt += work.new_messages.value_or("None.");
    prompt += "\n\nCurrent time: " + local_rfc3339(clock::current()->unix_seconds()) + "\n";
    return prompt;
}

// The row is what tells finalize that a run is a heartbeat, so it must exist before the reply is
// finalized; without it the answer is NotHeartbeat. Recording the same run twice changes nothing.
void record_dispatch(const db::Pool& pool, const std::string& task_run_id, const std::string& task_id,
                     const std::optional<std::string>& channel_id) {
    static constexpr std::string_view SQL =
        R"(insert into heartbeat_runs (task_run_id, task_id, channel_id) values ($1, $2, $3) on conflict (task_run_id) do nothing)";
    pool.acquire()->exec(
        SQL, {db::param(task_run_id), db::param(task_id), channel_id ? db::param(*channel_id) : db::Param{}});
}

// Takes a connection so that it can join a caller's transaction. The cursor never goes down: with
// 40 stored, a call with 35 keeps 40 but still renews last_run_at.
void touch_cursor(db::Connection& connection, const std::string& task_id, std::int64_t seq) {
    static constexpr std::string_view SQL =
        R"(insert into heartbeat_state (task_id, last_run_at, last_seen_seq) values ($1, now(), $2) on conflict (task_id) do update set last_run_at = now(), last_seen_seq = greatest(heartbeat_state.last_seen_seq, excluded.last_seen_seq))";
    connection.exec(SQL, {db::param(task_id), db::param(seq)});
}

void touch_cursor(const db::Pool& pool, const std::string& task_id, std::int64_t seq) {
    touch_cursor(*pool.acquire(), task_id, seq);
}

// Marks the work as presented: a periodic item counts as done from the moment it was shown,
// whatever the agent made of it.
void record_shown(const db::Pool& pool, const std::string& task_id, const HeartbeatWork& work) {
    // The item is stamped with this program's clock, the one preflight judges periods by.
    static constexpr std::string_view ITEM =
        R"(insert into heartbeat_items (task_id, item_hash, last_done_at) values ($1, $2, to_timestamp($3)) on conflict (task_id, item_hash) do update set last_done_at = excluded.last_done_at)";
    const std::int64_t now = clock::current()->unix_seconds();
    db::Lease connection = pool.acquire();
    // One transaction holds the cursor and the stamps together, so a failure leaves neither
    // changed.
    db::transaction(*connection, [&](db::Connection& tx) {
        touch_cursor(tx, task_id, work.cursor);
        // Items without a period need no row, as preflight looks up only those that have one.
        for (const ChecklistItem& item : work.due)
            if (item.every) tx.exec(ITEM, {db::param(task_id), db::param(item.hash), db::param(now)});
    });
}

// The thread remembered for the task, or none when nothing is remembered, the thread no longer
// exists or it has been archived.
std::optional<std::string> persistent_thread(const db::Pool& pool, const std::string& task_id) {
    static constexpr std::string_view SQL =
        R"(select t.id from heartbeat_state hs join agent_threads t on t.id = hs.thread_id where hs.task_id = $1 and t.archived_at is null)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(task_id)});
    if (result.rows() == 0) return std::nullopt;
    return result.text(0, 0);
}

// Only updates: without a state row for the task, which preflight or touch_cursor creates, nothing
// is remembered.
void remember_thread(const db::Pool& pool, const std::string& task_id, const std::string& thread_id) {
    static constexpr std::string_view SQL = R"(update heartbeat_state set thread_id = $2 where task_id = $1)";
    pool.acquire()->exec(SQL, {db::param(task_id), db::param(thread_id)});
}

// The range test must come before the cast, because narrowing could turn another character into a
// mark: U+0123 would become 0x23, which is "#".
bool is_token_dressing(char32_t c) {
    return is_white_space(c) ||
           (c < 0x80 && DRESSING_MARKS.find(static_cast<char>(c)) != std::string_view::npos);
}

std::string_view trim_token_dressing(std::string_view text) { return trim_if(text, is_token_dressing); }

// The length in bytes of the token at the start of `text`, or none. "Heartbeat-Ok done" gives 9 +
// 1 + 2 = 12; "heartbeatok" gives none, as exactly one separator is required.
std::optional<std::size_t> token_len_at_start_of(std::string_view text, std::string_view first,
                                                 std::string_view second) {
    std::size_t length = first.size() + 1 + second.size();
    if (text.size() < length || !starts_with_ignoring_ascii_case(text, first)) return std::nullopt;
    char separator = text[first.size()];
    if (separator != ' ' && separator != '-' && separator != '_') return std::nullopt;
    if (!starts_with_ignoring_ascii_case(text.substr(first.size() + 1), second)) return std::nullopt;
    // Refuses a match that ends in the middle of a multi-byte sequence, so a cut at the returned
    // length does not split a character.
    if (text.size() > length && is_continuation(static_cast<unsigned char>(text[length])))
        return std::nullopt;
    return length;
}

// None means silence; otherwise the result is the text to show. "HEARTBEAT_OK - all quiet" is
// silent, because the remark left beside the token is short, while a 400-character report ending
// in the token comes back without it.
std::optional<std::string> strip_heartbeat_token(std::string_view reply) {
    std::string_view trimmed = trim_if(reply, is_white_space);
    if (trimmed.empty()) return std::nullopt;
    std::string_view bare = trim_token_dressing(trimmed);
    if (bare.size() == TOKEN_BYTES && is_token_at_start(bare)) return std::nullopt;

    std::string_view remainder;
    if (is_token_at_start(bare)) {
        std::size_t after = TOKEN_BYTES;
        // The token must end at white space or a mark, so a reply starting with "heartbeat_okay"
        // is shown whole. There is a character to read here, since a bare token has already
        // returned above.
        if (!is_token_dressing(unicode::detail::next_code_point(bare, after))) return std::string(trimmed);
        remainder = trim_token_dressing(bare.substr(TOKEN_BYTES));
    } else if (bare.size() >= TOKEN_BYTES &&
               !is_continuation(static_cast<unsigned char>(bare[bare.size() - TOKEN_BYTES])) &&
               is_token_at_start(bare.substr(bare.size() - TOKEN_BYTES))) {
        // This is above 0, as previous_code_point requires: a token filling all of `bare` was
        // handled by the earlier branches.
        std::size_t token_start = bare.size() - TOKEN_BYTES;
        std::size_t before = 0;
        // Likewise at the front: "myheartbeat_ok" is an ordinary word and the reply is kept whole.
        if (!is_token_dressing(previous_code_point(bare, token_start, before))) return std::string(trimmed);
        remainder = trim_token_dressing(bare.substr(0, token_start));
    } else {
        // A token in the middle of a reply does not silence it, and the reply goes out with the
        // token still in it.
        return std::string(trimmed);
    }
    // The remark is measured after trimming: 300 characters are still silence, 301 are shown.
    if (count_characters(remainder) <= MAX_SILENT_REMARK) return std::nullopt;
    return std::string(remainder);
}

// Reduces a text to lower-case words with single spaces between them: "  Build\n FAILED " becomes
// "build failed".
std::string normalize_alert(std::string_view alert) {
    std::string joined;
    std::size_t word_start = std::string_view::npos;
    // Does nothing when no word is open, so a run of white space adds no more than one space.
    auto close_word = [&](std::size_t end) {
        if (word_start == std::string_view::npos) return;
        if (!joined.empty()) joined += ' ';
        joined.append(alert.substr(word_start, end - word_start));
        word_start = std::string_view::npos;
    };
    unicode::for_each_code_point(alert, [&](char32_t c, std::size_t offset, std::size_t) {
        if (is_white_space(c)) {
            close_word(offset);
        } else if (word_start == std::string_view::npos) {
            word_start = offset;
        }
    });
    // A last word with no white space after it is still open and is added here.
    close_word(alert.size());
    return unicode::to_lower(joined);
}

void forget_run(const db::Pool& pool, const std::string& task_run_id) {
    static constexpr std::string_view SQL = R"(delete from heartbeat_runs where task_run_id = $1)";
    pool.acquire()->exec(SQL, {db::param(task_run_id)});
}

// Judges the reply of a finished run and gives one of three outcomes: not a heartbeat, silent, or
// an alert with its text.
HeartbeatOutcome finalize(const db::Pool& pool, const std::string& task_run_id, std::string_view reply) {
    static constexpr std::string_view RUN = R"(select task_id from heartbeat_runs where task_run_id = $1)";
    // The age is judged by the database's clock, the one that stamped the stored alert.
    static constexpr std::string_view LAST_ALERT =
        R"(select last_alert_text, last_alert_at, now() - last_alert_at < interval '86400 seconds' as recent from heartbeat_state where task_id = $1)";
    static constexpr std::string_view REMEMBER =
        R"(update heartbeat_state set last_alert_text = $2, last_alert_at = now() where task_id = $1)";

    db::Result run = pool.acquire()->exec(RUN, {db::param(task_run_id)});
    if (run.rows() == 0) return {HeartbeatOutcome::Kind::NotHeartbeat, {}};
    std::string task_id = run.text(0, 0);
    // The mark is removed before the reply is judged, so a later call for the same run answers
    // NotHeartbeat and does not deliver the alert twice.
    forget_run(pool, task_run_id);

    std::optional<std::string> alert = strip_heartbeat_token(reply);
    // A silent round leaves the stored alert and its time alone, so the next alert is still
    // compared with the last one shown.
    if (!alert) return {HeartbeatOutcome::Kind::Silent, {}};
    std::string normal = normalize_alert(*alert);
    db::Result last = pool.acquire()->exec(LAST_ALERT, {db::param(task_id)});
    // The last alert repeated within 24 hours is silenced, and its time is not renewed: shown at
    // 09:00 and repeated at 15:00 it stays silent, but after 09:00 the next day it is shown again.
    // Only one alert is kept, so A, B, A within a day shows A twice.
    if (last.rows() > 0 && last.get(0, 0) == normal && last.get(0, 1) && last.get(0, 2) == "t") {
        return {HeartbeatOutcome::Kind::Silent, {}};
    }
    // The normalised form is stored for comparison, while the caller gets the agent's own wording.
    pool.acquire()->exec(REMEMBER, {db::param(task_id), db::param(normal)});
    return {HeartbeatOutcome::Kind::Alert, std::move(*alert)};
}

}  // namespace pelko::heartbeat
