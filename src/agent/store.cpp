/*
 * Reads and writes the agent_threads and agent_events tables over pooled connections and turns
 * stored data into short texts for people. The thread row has to exist first, since events and
 * status changes refer to it by id. Storing an event also moves its thread's updated_at, while the
 * mode and effort setters leave that time alone. Nothing is kept between calls: titles,
 * notification texts and lists of open cards are worked out from what is passed in or read.
 */
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "core/record_row.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

// jsonb refuses the escape of U+0000, which JSON text may carry; the character is stored as
// U+FFFD instead, as text columns store it, so the event is kept.
std::string without_nul_escapes(std::string text) {
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
        if (text[at] != '\\') continue;
        if (text.compare(at + 1, 5, "u0000") == 0) text.replace(at + 2, 4, "fffd");
        ++at;  // the escaped character is never the start of another escape
    }
    return text;
}

// The string at `pointer` in `payload`, if there is one.
std::optional<std::string> string_at(const json::Json& payload, const char* pointer) {
    const json::Json::json_pointer path(pointer);
    if (!payload.contains(path)) return std::nullopt;
    const json::Json& value = payload.at(path);
    // An id of another type, such as a number, counts as missing instead of throwing from get.
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// Erases every copy, so a request that was recorded twice is closed by one answer.
void remove_all(std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); }

constexpr std::size_t TITLE_CHARACTERS = 64;

}  // namespace

AgentThreadRow AgentThreadRow::from_row(const db::Result& result, int row) {
    return record::read_row<AgentThreadRow>(result, row);
}

AgentEventRow AgentEventRow::from_row(const db::Result& result, int row) {
    AgentEventRow event = record::read_row<AgentEventRow>(result, row);
    // The payload column holds the event's JSON text; it goes back as the value it stored.
    event.payload = json::parse_strict(result.text(row, "payload"));
    return event;
}

AgentThreadRow get_thread(const db::Pool& pool, const std::string& thread_id) {
    db::Result result =
        pool.acquire()->exec(R"(select * from agent_threads where id = $1)", {db::param(thread_id)});
    // An unknown id throws, so a caller that can do without the thread has to catch this, as
    // attention_body does.
    if (result.rows() != 1) throw Error(workspace::thread_not_found(thread_id));
    return AgentThreadRow::from_row(result, 0);
}

AgentThreadRow create_thread(const db::Pool& pool, const std::string& thread_id,
                             const std::string& project_id, const std::string& driver,
                             const std::string& title) {
    // returning * brings back the columns the insert does not name, as the database filled them,
    // without a second query.
    db::Result result = pool.acquire()->exec(
        R"(insert into agent_threads (id, project_id, driver, title) values ($1, $2, $3, $4) returning *)",
        {db::param(thread_id), db::param(project_id), db::param(driver), db::param(title)});
    return AgentThreadRow::from_row(result, 0);
}

AgentThreadRow create_copelko_thread(const db::Pool& pool, const std::string& thread_id,
                                     const std::string& workspace_id, const std::string& driver,
                                     const std::string& title) {
    db::Result result = pool.acquire()->exec(
        R"(insert into agent_threads (id, scope, workspace_id, driver, title) values ($1, 'copelko', $2, $3, $4) returning *)",
        {db::param(thread_id), db::param(workspace_id), db::param(driver), db::param(title)});
    return AgentThreadRow::from_row(result, 0);
}

std::int64_t insert_event(const db::Pool& pool, const std::string& thread_id, const AgentEvent& event) {
    const std::optional<std::string> turn_id = event.turn_id();
    db::Lease conn = pool.acquire();
    // A missing thread fails the insert on this foreign key, and the caller gets the
    // thread-not-found text instead of the database's own message.
    const db::Result inserted =
        db::naming_violations({{"agent_events_thread_id_fkey", workspace::thread_not_found(thread_id)}}, [&] {
            return conn->exec(
                R"(insert into agent_events (thread_id, turn_id, kind, payload) values ($1, $2, $3, $4) returning id)",
                {db::param(thread_id), turn_id ? db::param(*turn_id) : db::Param{}, db::param(event.kind()),
                 db::param(without_nul_escapes(event.to_text()))});
        });
    const std::int64_t id = inserted.int64(0, "id");
    conn->exec(R"(update agent_threads set updated_at = now() where id = $1)", {db::param(thread_id)});
    return id;
}

void set_thread_status(const db::Pool& pool, const std::string& thread_id, const std::string& status,
                       const std::optional<std::string>& error) {
    // last_error is written with each status, so passing no error clears the one left by an
    // earlier failure.
    pool.acquire()->exec(
        R"(update agent_threads set status = $2, last_error = $3, updated_at = now() where id = $1)",
        {db::param(thread_id), db::param(status), error ? db::param(*error) : db::Param{}});
}

void set_permission_mode(const db::Pool& pool, const std::string& thread_id, const std::string& mode) {
    pool.acquire()->exec(R"(update agent_threads set permission_mode = $2 where id = $1)",
                         {db::param(thread_id), db::param(mode)});
}

void set_reasoning_effort(const db::Pool& pool, const std::string& thread_id, const std::string& effort) {
    pool.acquire()->exec(R"(update agent_threads set reasoning_effort = $2 where id = $1)",
                         {db::param(thread_id), db::param(effort)});
}

AgentDefaults load_agent_defaults(const db::Pool& pool) {
    try {
        db::Result result =
            pool.acquire()->exec(R"(select driver, model, mode from agent_defaults where singleton)");
        if (result.rows() == 0) return {};
        return record::read_row<AgentDefaults>(result, 0);
    } catch (const std::exception&) {
        // Losing the row, or the database, only brings back the fallbacks the caller applies.
        return {};
    }
}

std::string attention_body(const db::Pool& pool, const std::string& thread_id) {
    AgentThreadRow thread;
    try {
        thread = get_thread(pool, thread_id);
    } catch (const std::exception&) {
        return "Agent session";
    }
    // This return has to come before the lookups, which dereference home_project_id.
    if (!thread.home_project_id) return fmt::format("{} \u00b7 {}", thread.title, "Copelko");

    // A lookup that fails reads as no name: the notification goes out with what is known.
    const auto lookup = [&](const char* sql) -> std::optional<std::string> {
        try {
            db::Result result = pool.acquire()->exec(sql, {db::param(*thread.home_project_id)});
            if (result.rows() == 0) return std::nullopt;
            // A null name and an empty one both end as nullopt, so the text gets no separator with
            // nothing beside it.
            auto name = result.get(0, 0);
            if (name && name->empty()) return std::nullopt;
            return name;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto agent_name =
        lookup(R"(select nullif(name, '') from project_agent_cache where home_project_id = $1)");
    const auto project_name = lookup(R"(select name from home_projects where id = $1)");
    const std::string text =
        project_name ? fmt::format("{} \u00b7 {}", thread.title, *project_name) : thread.title;
    // With agent "Scout", title "Fix login" and project "Shop" this gives "Scout — Fix login ·
    // Shop"; without an agent name the text starts at the title.
    return agent_name ? fmt::format("{} \u2014 {}", *agent_name, text) : text;
}

std::string derive_title(std::string_view first_message) {
    // Without a line break find gives npos, and substr then keeps the whole message. A message
    // that starts with a blank line ends as "New session", as later lines are not looked at.
    std::string_view line = first_message.substr(0, first_message.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim_white_space(line);
    if (line.empty()) return "New session";

    std::size_t characters = 0;
    std::size_t cut = line.size();
    unicode::for_each_code_point(line, [&](char32_t, std::size_t offset, std::size_t) {
        // The limit counts code points, but the cut is a byte offset: that of the 65th code point,
        // so no multi-byte character is split.
        if (characters == TITLE_CHARACTERS && cut == line.size()) cut = offset;
        ++characters;
    });
    if (characters <= TITLE_CHARACTERS) return std::string(line);

    std::string_view kept = line.substr(0, cut);
    // Goes back to the last space so that no word is cut in half; a single word of 80 letters has
    // none and keeps its first 64. The line was trimmed, so the space is not at the start and some
    // text remains.
    const std::size_t space = kept.rfind(' ');
    if (space != std::string_view::npos) kept = kept.substr(0, space);
    return std::string(kept) + "\u2026";
}

DanglingCards dangling_card_ids(const std::vector<std::pair<std::string, json::Json>>& events) {
    DanglingCards open;
    // The events have to come in the order they happened, since an answer only removes ids already
    // collected. For q1 asked, q2 asked and q1 answered, the result is q2.
    for (const auto& [kind, payload] : events) {
        if (kind == "approvalRequested") {
            if (auto id = string_at(payload, "/request/id")) open.approvals.push_back(std::move(*id));
        } else if (kind == "questionAsked") {
            if (auto id = string_at(payload, "/request/id")) open.questions.push_back(std::move(*id));
        } else if (kind == "approvalResolved") {
            if (auto id = string_at(payload, "/requestId")) remove_all(open.approvals, *id);
        } else if (kind == "questionAnswered" || kind == "questionExpired") {
            if (auto id = string_at(payload, "/requestId")) remove_all(open.questions, *id);
        }
    }
    return open;
}

}  // namespace pelko::agent
