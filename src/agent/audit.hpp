#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/record.hpp"

// The local record of every decision about a guarded agent action, kept in the outbox table
// until it is shipped to the cloud service. Only metadata: a path, a program name or a tool
// name, never a command's arguments.
namespace pelko::audit {

// Writes one outbox row. Never fails: a row that cannot be written is logged and lost, and
// the caller goes on with its decision.
void record(const db::Pool& pool, const std::string& thread_id, const std::string& request_type,
            const std::string& target, const std::string& decision, const std::string& decided_by);

// The program a shell command runs: its first word after Unicode white space, skipping the
// leading `NAME=value` assignments so that no inline secret becomes the target. A command of
// assignments alone gives the first one's "NAME="; an empty or blank command gives "".
std::string command_target(std::string_view command);

// One row as the flusher reads it; `title` is the agent label ("Brell" for the personal
// agent, the first 48 characters of the thread's title, none for a deleted thread).
struct OutboxRow {
    std::string id;
    std::string thread_id;
    std::string request_type;
    std::string target;
    std::string decision;
    std::string decided_by;
    // RFC 3339 with "+00:00" and as many fractional digits as needed (none, 3 or 6).
    std::string occurred_at;
    std::optional<std::string> title;

    // The keys are those of the uploaded form (its agent label aside), the columns' own names.
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &OutboxRow::id, "id"),
        record::field("thread_id", &OutboxRow::thread_id, "thread_id"),
        record::field("request_type", &OutboxRow::request_type, "request_type"),
        record::field("target", &OutboxRow::target, "target"),
        record::field("decision", &OutboxRow::decision, "decision"),
        record::field("decided_by", &OutboxRow::decided_by, "decided_by"),
        record::field("occurred_at", &OutboxRow::occurred_at),
        record::field("title", &OutboxRow::title, "title").only_in_rows(),
    };
};

// One pass: the 100 oldest rows go to the cloud service, and those it took are deleted. A
// failure ends the pass (logged at debug level); the rows stay for the next one.
void flush_once(const db::Pool& pool);

// The flusher's loop: a pass every 120 s of the program's clock, the first 120 s after the
// start, each wait beginning when the previous pass has ended, until `stop` is requested.
void run_flusher(const db::Pool& pool, std::stop_token stop);

// Starts the flusher loop on its own thread for the life of the process.
void spawn_flusher(db::Pool pool);

}  // namespace pelko::audit
