#include "agent/audit.hpp"

#include <chrono>
#include <vector>

#include "agent/usage.hpp"
#include "cloud/cloud.hpp"
#include "core/record_row.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"
#include "util/unicode.hpp"

namespace pelko::audit {

namespace {

constexpr std::string_view TARGET = "pelko_lib::audit";

constexpr std::int64_t BATCH = 100;
constexpr std::chrono::seconds FLUSH_INTERVAL{120};

// The length of "NAME=" when the word is a shell variable assignment, else 0.
std::size_t assignment_prefix(std::string_view word) {
    const std::size_t equals = word.find('=');
    if (equals == 0 || equals == std::string_view::npos) return 0;
    for (std::size_t at = 0; at < equals; ++at) {
        const char c = word[at];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && at > 0)) return 0;
    }
    return equals + 1;
}

OutboxRow outbox_row(const db::Result& result, int row) {
    OutboxRow outbox = record::read_row<OutboxRow>(result, row);
    // The service takes the time in its own RFC 3339 form.
    outbox.occurred_at = usage::wire_time(result.text(row, "occurred_at"));
    return outbox;
}

// The event as the service takes it. The object is a sorted map, so its keys go out in byte
// order.
json::Json wire_event(const OutboxRow& row) {
    json::Json event = record::write(row);
    // The label of a thread that is gone is empty, never null.
    event["agent_label"] = row.title.value_or("");
    return event;
}

}  // namespace

void record(const db::Pool& pool, const std::string& thread_id, const std::string& request_type,
            const std::string& target, const std::string& decision, const std::string& decided_by) {
    try {
        pool.acquire()->exec(
            R"(insert into agent_audit_outbox (thread_id, request_type, target, decision, decided_by) values ($1, $2, $3, $4, $5))",
            {db::param(thread_id), db::param(request_type), db::param(target), db::param(decision),
             db::param(decided_by)});
    } catch (const std::exception& e) {
        log::warn(TARGET, "agent audit: failed to record {}/{}: {}", request_type, decision, full_message(e));
    }
}

std::string command_target(std::string_view command) {
    const std::vector<std::string_view> words = unicode::split_white_space(command);
    for (std::string_view word : words) {
        if (assignment_prefix(word) == 0) return std::string(word);
    }
    if (words.empty()) return "";
    return std::string(words.front().substr(0, assignment_prefix(words.front())));
}

void flush_once(const db::Pool& pool) {
    try {
        const db::Result selected = pool.acquire()->exec(
            R"(select o.id, o.thread_id, o.request_type, o.target, o.decision, o.decided_by, o.occurred_at, case when t.scope = 'copelko' then 'Brell' else left(t.title, 48) end as title from agent_audit_outbox o left join agent_threads t on t.id = o.thread_id order by o.occurred_at limit $1)",
            {db::param(BATCH)});
        if (selected.rows() == 0) return;
        json::Json events = json::Json::array();
        std::vector<std::string> ids;
        for (const OutboxRow& row : db::map_rows(selected, outbox_row)) {
            events.push_back(wire_event(row));
            ids.push_back(row.id);
        }
        json::Json body = json::Json::object();
        body["events"] = std::move(events);
        // The answer's content is not looked at, but it must be JSON: an empty body is no
        // proof that the service took the events.
        cloud::call_json_body<json::Json>("POST", "/agent-audit/events", cloud::JsonBody(body));
        // Only the ids that were sent: a row written during the pass waits for the next one.
        pool.acquire()->exec(R"(delete from agent_audit_outbox where id = any($1))",
                             {db::text_array_param(ids)});
    } catch (const std::exception& e) {
        log::debug(TARGET, "agent audit flush skipped: {}", full_message(e));
    }
}

void run_flusher(const db::Pool& pool, std::stop_token stop) {
    periodic::run(FLUSH_INTERVAL, std::move(stop), [&pool] { flush_once(pool); });
}

void spawn_flusher(db::Pool pool) {
    periodic::spawn(FLUSH_INTERVAL, [pool = std::move(pool)] { flush_once(pool); });
}

}  // namespace pelko::audit
