/*
 * Tests a registered tool server and keeps the outcome. probe resolves the row to a launch
 * description, list_tools connects over HTTP or to a child process and lists the tools under one
 * deadline, and set_discovery_result writes either the tools or the cleaned error text to the row.
 * Errors gather context on the way up through step, and probe flattens that chain to text before
 * it cleans and classifies it. The same file stores which tools are switched off.
 */
#include "mcp/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/config.hpp"
#include "engines/launch.hpp"
#include "util/unicode.hpp"

namespace pelko {

namespace {

// HTTP header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) {
    // Comparing both ranges to their ends makes names of different length unequal. The casts
    // matter because std::tolower is undefined for a negative char.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

namespace mcp_discovery {

namespace {

using mcp_client::Deadline;

constexpr std::string_view AUTH_ADVICE =
    "The server requires authorization. Use Connect to sign in, or add an API key header.";

// Runs one step of a listing under `context`; the deadline passing is kept apart, since it
// replaces the whole error text.
template <class F>
auto step(std::string_view context, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const mcp_client::TimedOut&) {
        // Passed on unwrapped, so that the handler in list_tools still recognizes it by its type.
        throw;
    } catch (const std::exception& e) {
        throw caused_by(std::string(context), e);
    }
}

// What HTTP allows in a header value: tab, space, visible ASCII and every byte from 0x80 up.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

// The server's headers as they go with every request; a name given twice keeps the later value.
std::vector<http_client::Header> request_headers(const std::vector<mcp::HttpHeader>& headers) {
    std::vector<http_client::Header> out;
    for (const mcp::HttpHeader& header : headers) {
        try {
            // Checked with an empty value so that a failure here can only concern the name; the
            // value gets its own check and its own message below.
            http_client::validate_header(header.name, "");
        } catch (const http_client::TransportError&) {
            throw Error("invalid header name");
        }
        if (!valid_header_value(header.value)) throw Error("invalid header value");
        // Given "X-Key: a" and then "x-key: b", the first is dropped and only "x-key: b" is sent,
        // in the later one's place.
        std::erase_if(
            out, [&](const http_client::Header& earlier) { return same_name(earlier.name, header.name); });
        out.push_back({header.name, header.value, true});
    }
    return out;
}

mcp_client::Session connect(const mcp::McpServerSpec& spec, Deadline deadline) {
    if (const auto* remote = std::get_if<mcp::HttpServer>(&spec)) {
        // The headers are checked outside step, so a bad one is reported without the handshake
        // context.
        auto transport = mcp_client::connect_http({remote->url, request_headers(remote->headers)});
        return step("MCP handshake with the endpoint",
                    [&] { return mcp_client::Session::initialize(std::move(transport), deadline); });
    }
    const auto& local = std::get<mcp::StdioServer>(spec);
    mcp_client::StdioParams params{local.command, local.args, mcp::child_env(spec), local.cwd};
    params.env.emplace_back("PATH", agent::agent_path_env());
    auto transport = step("launching the server subprocess", [&] { return mcp_client::spawn_stdio(params); });
    return step("MCP handshake with the subprocess",
                [&] { return mcp_client::Session::initialize(std::move(transport), deadline); });
}

}  // namespace

std::chrono::milliseconds list_timeout() {
    if (const auto setting = config::config_env("PELKO_MCP_DISCOVER_TIMEOUT_MS")) {
        try {
            // "1500" gives 1.5 seconds. Text that does not start with a number, or a number out of
            // range, throws and falls back to LIST_TIMEOUT.
            return std::chrono::milliseconds(std::stoll(*setting));
        } catch (const std::exception&) {
        }
    }
    return LIST_TIMEOUT;
}

Listing list_tools(const mcp::McpServerSpec& spec, std::chrono::milliseconds limit) {
    // A point in time, not a span for each step: with a limit of 60 seconds, a handshake that took
    // 50 leaves 10 for the listing.
    const Deadline deadline = mcp_client::Clock::now() + limit;
    try {
        mcp_client::Session session = connect(spec, deadline);
        mcp_client::ToolList listed = step("listing tools", [&] { return session.list_all_tools(deadline); });
        session.close();
        Listing out;
        out.tools.reserve(listed.tools.size());
        for (const mcp_client::Tool& tool : listed.tools) out.tools.push_back(tool_info(tool));
        out.refused = std::move(listed.refused);
        return out;
    } catch (const mcp_client::TimedOut&) {
        // The session, and with it a child's whole process group, is gone by now.
        throw Error(fmt::format("timed out after {}s waiting for the server", LIST_TIMEOUT.count()));
    }
}

mcp::ToolInfo tool_info(const mcp_client::Tool& tool) { return {tool.name, tool.description}; }

std::optional<std::string> refused_text(const std::vector<std::string>& refused) {
    if (refused.empty()) return std::nullopt;
    // Two reasons "a" and "b" give "2 listed tools not taken: a; b".
    std::string out =
        fmt::format("{} listed {} not taken: ", refused.size(), refused.size() == 1 ? "tool" : "tools");
    for (std::size_t i = 0; i < refused.size(); ++i) out += (i == 0 ? "" : "; ") + refused[i];
    // Each reason quotes the server's words; a listing of a million broken items would make a
    // text of megabytes for the row and the answer alike.
    return unicode::excerpt(out);
}

bool is_auth_required(std::string_view text) {
    std::string lower(text);
    // The signs below are in lower case, so "HTTP 401 Unauthorized" matches only after this.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view sign : {"auth required", "unauthorized", "401"})
        if (lower.find(sign) != std::string::npos) return true;
    return false;
}

std::string sanitize_error(std::string_view text) {
    std::string untagged(text);
    for (std::size_t start; (start = untagged.find(mcp_client::TAG_PREFIX)) != std::string::npos;) {
        const std::size_t close = untagged.find(']', start + mcp_client::TAG_PREFIX.size());
        // A tag runs from its prefix to the next ']'. One that is never closed takes the rest of
        // the text with it, which also guarantees that the loop ends.
        untagged.erase(start, close == std::string::npos ? std::string::npos : close + 1 - start);
    }
    std::string out;
    for (const std::string_view word : unicode::split_white_space(untagged)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    // Looked for after the white space is joined, so a line break between the two words does not
    // hide them. The advice replaces the whole text, not just the phrase.
    if (out.find("Auth required") != std::string::npos) return std::string(AUTH_ADVICE);
    return out;
}

DiscoveryResult probe(const db::Pool& pool, const std::string& server_id, std::chrono::milliseconds limit) {
    // Outside the try on purpose of the contract: an unknown id or a server with nothing to
    // connect to throws and leaves the row as it was.
    const mcp::McpServerSpec spec = mcp::resolve_spec_by_id(pool, server_id);
    std::optional<Listing> listing;
    std::string raw;
    try {
        listing = list_tools(spec, limit);
    } catch (const std::exception& e) {
        raw = full_message(e);
    }
    if (listing) {
        // The items the listing could not take are named where the user sees the server's state.
        std::optional<std::string> refused = refused_text(listing->refused);
        // Written before the return moves the tools and the refused text out; after those moves
        // there would be nothing left to store.
        mcp::set_discovery_result(pool, server_id, listing->tools, refused);
        return {"ready", std::move(listing->tools), std::move(refused)};
    }
    // The server's own words may be any bytes of any length: the row and the answer take them as text.
    const std::string shown = unicode::excerpt(sanitize_error(raw));
    mcp::set_discovery_result(pool, server_id, shown);
    // Classified from the raw text, because the advice that sanitize_error puts in its place
    // contains none of the signs is_auth_required looks for. The row itself says 'failed' in both
    // cases; only the answer tells "auth_required" apart.
    return {is_auth_required(raw) ? "auth_required" : "failed", {}, shown};
}

}  // namespace mcp_discovery

namespace mcp {

McpServerSpec resolve_spec_by_id(const db::Pool& pool, const std::string& server_id) {
    const std::optional<McpRow> row = find_row(pool, server_id);
    if (!row) throw Error(server_not_found(server_id));
    const std::unique_ptr<SecretStore> store = secret_store();
    std::optional<McpServerSpec> spec = row_to_spec(*store, *row);
    if (!spec) throw Error("this server has no command or URL to connect to");
    // Comes last because it adds to a finished launch description. It does not throw, so without a
    // usable token the test goes on and the server's own refusal becomes the result.
    if (row->oauth) inject_oauth_header(*spec, row->id);
    return std::move(*spec);
}

void set_discovery_result(const db::Pool& pool, const std::string& server_id, const ListingOutcome& outcome,
                          const std::optional<std::string>& refused) {
    if (const auto* tools = std::get_if<std::vector<ToolInfo>>(&outcome)) {
        // A null $3 clears the error of an earlier test, so a full listing leaves no old message
        // behind.
        static constexpr std::string_view READY =
            R"(update mcp_servers set tools = $2, last_status = 'ready', last_error = $3,
updated_at = now() where id = $1)";
        pool.acquire()->exec(READY,
                             {db::param(server_id), db::param(json::array_of(*tools).dump()), refused});
        return;
    }
    // Leaves the tools column out, so the last good listing outlives a failed test.
    static constexpr std::string_view FAILED =
        R"(update mcp_servers set last_status = 'failed', last_error = $2,
updated_at = now() where id = $1)";
    pool.acquire()->exec(FAILED, {db::param(server_id), db::param(std::get<std::string>(outcome))});
}

void set_disabled_tools(const db::Pool& pool, const std::string& server_id,
                        const std::vector<std::string>& disabled) {
    // Replaces the whole stored list, without comparing the names to the cached tools. The
    // returning clause yields one row per updated server, so no rows means that the id is unknown.
    db::Result updated = pool.acquire()->exec(
        R"(update mcp_servers set disabled_tools = $2, updated_at = now() where id = $1 returning id)",
        {db::param(server_id), db::param(json::Json(disabled).dump())});
    if (updated.rows() == 0) throw Error(server_not_found(server_id));
}

}  // namespace mcp

}  // namespace pelko
