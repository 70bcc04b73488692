/*
 * Runs a session as one request at a time over a transport it owns: request() numbers a message,
 * sends it and reads until the matching answer comes, serving the server's own requests on the
 * way. initialize() and list_all_tools() are built on it and can rely on getting an object back.
 * The handshake has to come first, since it settles the version handed to the transport. One
 * deadline covers a whole operation, however many messages it takes, and a failure leaves as an
 * exception, except in a single listed tool, which becomes a line among the refused.
 */
#include <algorithm>
#include <set>
#include <variant>

#include "build_config.hpp"
#include "mcp/client.hpp"
#include "util/json_nul.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_client {

namespace {

// JSON-RPC's code for a method the receiver does not offer.
constexpr int METHOD_NOT_FOUND = -32601;

[[noreturn]] void malformed(std::string_view what, const json::Json& value) {
    throw Error("[mcp_client::session] " + std::string(what) + ": " + json::unexpected(value));
}

// As it stands this is a notification; request() turns it into a request by adding an id.
json::Json message(std::string_view method) { return json::Json{{"jsonrpc", "2.0"}, {"method", method}}; }

// One listed item as a tool, or why not; `names` holds the names taken before it.
std::variant<Tool, std::string> take_tool(const json::Json& item, const std::set<std::string>& names) {
    // A container that read_message() cut off for its depth arrives here as a discarded value, so
    // it is refused by this check.
    if (!item.is_object()) return "invalid type: " + json::unexpected(item) + ", expected a tool";
    const auto name = item.find("name");
    if (name == item.end()) return std::string("it has no name");
    if (!name->is_string())
        return "its name: invalid type: " + json::unexpected(*name) + ", expected a string";
    const std::string& text = name->get_ref<const std::string&>();
    if (text.empty() || text.size() > MAX_TOOL_NAME_BYTES || text.find('\0') != std::string::npos ||
        text.find("\xEF\xBF\xBD") != std::string::npos)
        return "its name " + json::debug_quote(std::string(unicode::utf8_prefix(text, 64))) +
               " is no text of 1 to " + std::to_string(MAX_TOOL_NAME_BYTES) +
               " bytes a call could name it by";
    // Only names of tools that were taken count, so an item refused for its description leaves its
    // name free for a later one.
    if (names.contains(text)) return "its name " + json::debug_quote(text) + " was listed before";
    if (json::depth_of(item) > MAX_TOOL_DEPTH)
        return "its definition nests more than " + std::to_string(MAX_TOOL_DEPTH) + " levels deep";
    Tool tool{text, std::nullopt, json::without_nul(item)};
    // A missing description and a null one both leave the field unset; the cut below touches this
    // field, not the definition.
    if (const auto description = item.find("description");
        description != item.end() && !description->is_null()) {
        if (!description->is_string())
            return "its description: invalid type: " + json::unexpected(*description) + ", expected a string";
        tool.description = unicode::replace_nul(
            unicode::utf8_prefix(description->get_ref<const std::string&>(), MAX_TOOL_DESCRIPTION_BYTES));
    }
    return tool;
}

}  // namespace

Session Session::initialize(std::unique_ptr<Transport> transport, Deadline deadline) {
    // From here the session owns the transport, so a throw further down closes it on the way out.
    Session session(std::move(transport));
    const json::Json params = {
        {"protocolVersion", PROTOCOL_VERSION},
        {"capabilities", json::Json::object()},
        {"clientInfo", {{"name", "tavlin"}, {"version", build::APP_VERSION}}},
    };
    const json::Json result = session.request("initialize", params, deadline);
    const auto version = result.find("protocolVersion");
    if (version == result.end() || !version->is_string())
        malformed("the handshake's answer has no protocol version", result);
    const std::string chosen = version->get<std::string>();
    // The server may settle on another version than the one offered: an answer of "2024-11-05" to
    // "2025-06-18" goes on under the older one.
    if (std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), chosen) == SUPPORTED_VERSIONS.end())
        throw Error("[mcp_client::session] the server's protocol version is not supported: " +
                    json::debug_quote(chosen));
    session.protocol_version_ = chosen;
    // Set before the notification goes out, so that over HTTP the notification already carries the
    // version header.
    session.transport_->set_protocol_version(chosen);
    session.notify("notifications/initialized", deadline);
    return session;
}

Session::~Session() { close(); }

void Session::close() noexcept {
    // A session that was moved from or closed before holds no transport, so closing it again does
    // nothing.
    if (transport_) transport_->close();
    transport_.reset();
}

ToolList Session::list_all_tools(Deadline deadline) {
    ToolList out;
    std::set<std::string> names;
    std::set<std::string> cursors;
    // Counts over all pages, refused items included: after a first page of 50, the second item of
    // the next page is "tool 52".
    std::size_t place = 0;
    std::optional<std::string> cursor;
    do {
        json::Json params = json::Json::object();
        if (cursor) params["cursor"] = *cursor;
        const json::Json page = request("tools/list", std::move(params), deadline);
        const auto listed = page.find("tools");
        if (listed == page.end() || !listed->is_array())
            malformed("the tool list has no array of tools", page);
        for (const json::Json& item : *listed) {
            ++place;
            std::variant<Tool, std::string> taken = take_tool(item, names);
            if (auto* reason = std::get_if<std::string>(&taken)) {
                out.refused.push_back("tool " + std::to_string(place) + ": " + *reason);
                continue;
            }
            Tool& tool = std::get<Tool>(taken);
            // The name is recorded before the move below empties the tool.
            names.insert(tool.name);
            out.tools.push_back(std::move(tool));
        }
        cursor.reset();
        if (const auto next = page.find("nextCursor"); next != page.end() && !next->is_null()) {
            if (!next->is_string()) malformed("the tool list's cursor is not a string", *next);
            // If the pages hand out A, B and then A again, the third page's tools are still taken
            // and the listing ends there.
            cursor = next->get<std::string>();
            // A server that hands out a cursor again would be asked for the same pages until the
            // deadline; what it listed so far is kept.
            if (!cursors.insert(*cursor).second) {
                out.refused.push_back("the listing stopped at a cursor the server gave before: " +
                                      json::debug_quote(std::string(unicode::utf8_prefix(*cursor, 64))));
                cursor.reset();
            }
        }
    } while (cursor);
    return out;
}

json::Json Session::request(std::string_view method, json::Json params, Deadline deadline) {
    if (!transport_) throw Error("[mcp_client::session] the session is closed");
    // Ids are not reused within a session, so a late answer to a request that timed out is not
    // mistaken for this one's.
    const std::int64_t id = next_id_++;
    json::Json outgoing = message(method);
    outgoing["id"] = id;
    outgoing["params"] = std::move(params);
    transport_->send(outgoing, deadline);
    for (;;) {
        const json::Json incoming = transport_->receive(deadline);
        if (!incoming.is_object()) continue;
        // Looked at before the id: the server numbers its own requests, and its ping with id 0
        // must not pass for the answer to our request 0.
        if (incoming.contains("method")) {
            // Notifications (progress, log lines) need nothing; requests need an answer.
            if (incoming.contains("id")) answer_server_request(incoming, deadline);
            continue;
        }
        const auto answered = incoming.find("id");
        if (answered == incoming.end() || !answered->is_number_integer() ||
            answered->get<std::int64_t>() != id)
            continue;
        if (const auto error = incoming.find("error"); error != incoming.end()) {
            const std::string code =
                error->is_object() && error->contains("code") ? error->at("code").dump() : "?";
            // An error that is no object, or has no text in "message", is shown whole as JSON
            // instead.
            const auto text = error->is_object() ? error->find("message") : error->end();
            throw Error(
                "[mcp_client::session] the server answered " + std::string(method) + " with error " + code +
                ": " +
                (text != error->end() && text->is_string() ? text->get<std::string>() : error->dump()));
        }
        const auto result = incoming.find("result");
        if (result == incoming.end() || !result->is_object())
            malformed("an answer without a result", incoming);
        return *result;
    }
}

void Session::notify(std::string_view method, Deadline deadline) {
    transport_->send(message(method), deadline);
}

// The caller has checked that "id" and "method" are present, which reading them from a const value
// requires. The id goes back just as it came, whether number or text.
void Session::answer_server_request(const json::Json& incoming, Deadline deadline) {
    json::Json reply = {{"jsonrpc", "2.0"}, {"id", incoming["id"]}};
    if (incoming["method"] == "ping") {
        reply["result"] = json::Json::object();
    } else {
        reply["error"] = {{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}};
    }
    transport_->send(reply, deadline);
}

}  // namespace pelko::mcp_client
