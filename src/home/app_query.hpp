#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "util/clock.hpp"
#include "util/zoned.hpp"

// What a durable app reads and keeps through the back end: its state, the collection, calendar
// and mail data it queries, and its calls of external tools.
namespace pelko::myspace {

// An app runs at one of two levels, named by a scope and an owner: "workspace" with a workspace
// id, or "project" with a home project id. Its state, data queries and tool calls take the pair.

// Refuses any scope but exactly "workspace" or "project": "invalid app_state scope: {}".
void check_scope(std::string_view scope);

// Every key of the namespace with its value; members in ascending byte order of the keys, and
// so are the members of object values.
nlohmann::json state_get(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                         const std::string& app_slug, const std::string& ns);
// Stores the whole value of one key (null included), replacing what it held.
void state_set(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
               const std::string& app_slug, const std::string& ns, const std::string& key,
               const nlohmann::json& value);

// The members of a collection, filtered and sorted, as rows of their values with "id" and
// "title". An app of a home project ("project") reads only its own storage project's
// collections; `project` names a project or a home project by id or folder name, and
// `coll_rel` is taken as given.
nlohmann::ordered_json query_collection(const db::Pool& pool, std::string_view scope,
                                        const std::string& owner_id, const std::string& project,
                                        const std::string& coll_rel, const nlohmann::json& filter,
                                        const nlohmann::json& sort);

// The organisation that owns the scope's workspace or home project; "unknown {} {}" without one.
std::string scope_organization(const db::Pool& pool, std::string_view scope, const std::string& owner_id);

// A calendar window end: an RFC 3339 instant, or local midnight of a date ("date_only").
struct WindowBound {
    zoned::Instant instant;
    bool date_only = false;
};
WindowBound parse_window_bound(std::string_view text, std::string_view label);

// The organisation's occurrences in the window that `args` asks for, as display rows in the
// machine's local zone, in start order.
nlohmann::ordered_json query_calendar_events(const db::Pool& pool, const std::string& organization_id,
                                             const nlohmann::json& args);
// The first video entry point's link of an event's conference data; empty when there is none.
std::string meeting_url(const std::optional<nlohmann::json>& conference_data);

// The first threads of one Gmail account's folder that `args` asks for, as display rows.
nlohmann::ordered_json query_email_threads(const db::Pool& pool, const std::string& organization_id,
                                           const nlohmann::json& args);

// ---- External tool calls ----
// Every failure of a tool call reaches the app as an error whose message is a tool-error
// envelope, so that the app can branch on its code.

// The answers of unconfirmed tool calls, by key: a value serves for 60 s; a failure serves for
// its back-off, 30 s doubling with each failure in a row up to 900 s.
class ExternalCache {
public:
    // The tool's data, or an envelope text.
    using Result = std::variant<nlohmann::json, std::string>;

    std::optional<Result> lookup(const std::string& key, clock::Clock::TimePoint now) const;
    void store_err(const std::string& key, std::string envelope, clock::Clock::TimePoint now);
    void store_ok(const std::string& key, nlohmann::json value, clock::Clock::TimePoint now);
    void clear();

private:
    struct Entry {
        clock::Clock::TimePoint stored;
        clock::Clock::TimePoint expires;
        Result result;
        // Failures in a row before this one (0 for a value).
        int failures = 0;
    };
    std::map<std::string, Entry> entries_;
};

// The cache key of a call: the scope, the grants it runs under, the tool and a hash of the
// arguments (members in byte order) and the field names (in their order).
std::string external_cache_key(std::string_view scope, const std::string& grants,
                               const std::string& tool_slug, const nlohmann::json& args,
                               const std::vector<std::string>& fields);

// The envelope of an error answer of the cloud: its own code, toolkit and message when it
// sends a text "code", else "execution_failed" with "cloud returned {}: {}".
std::string envelope_from_broker_body(std::uint16_t status, const std::string& body);

// A new one-time confirmation token; consuming it tells whether it was live.
std::string mint_confirm_nonce();
bool consume_confirm_nonce(const std::string& token);

// Empties the result cache, failure counts included; live tokens stay live.
void clear_external_cache();

// Whose grants and connections a call uses: the home project id when given, else the owner.
// For scope "project" a home project outside the owner's workspace is refused with "no project
// with id {} in this workspace".
std::string external_call_owner(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                                const std::optional<std::string>& home_project_id);

// How long a tool run may take, 30 s unless a test sets another bound; none restores it.
void set_tool_call_bound(std::optional<std::chrono::milliseconds> bound);

// Runs the tool at the cloud with the grants and connections of the home project (scope
// "project"; the home project id, when given, stands in for the owner), from the cache for an
// unconfirmed call; a confirmation token makes it a confirmed call and is used up.
nlohmann::json invoke_tool(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                           const std::optional<std::string>& home_project_id, const std::string& tool_slug,
                           const nlohmann::json& args, const std::optional<std::vector<std::string>>& fields,
                           const std::optional<std::string>& confirm_token);

}  // namespace pelko::myspace
