#include <fmt/format.h>

#include "core/record_row.hpp"
#include "mcp/mcp.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp {

namespace {

constexpr const char* NEEDS_URL = "a remote server needs an http(s) URL";
constexpr const char* NEEDS_COMMAND = "a local server needs a command";

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string(unicode::trim_white_space(*text));
}

json::Json json_column(const db::Result& result, int row, std::string_view column) {
    return json::parse_strict(result.text(row, column));
}

std::vector<StoredEnv> stored_list(const json::Json& value) { return json::records_of<StoredEnv>(value); }

}  // namespace

void to_json(json::OrderedJson& out, Transport transport) {
    out = transport == Transport::Http ? "http" : "stdio";
}

McpServerInput McpServerInput::from_json(const json::Json& value) {
    McpServerInput input = record::read<McpServerInput>(value);
    // A server without a transport is local.
    if (const json::Json* transport = json::ObjectReader(value, NAME).find("transport"))
        input.transport =
            json::read_variant(*transport, {"stdio", "http"}) == 1 ? Transport::Http : Transport::Stdio;
    return input;
}

McpRow McpRow::from_result(const db::Result& result, int row) {
    McpRow out = record::read_row<McpRow>(result, row);
    out.args = json::read<std::vector<std::string>>(json_column(result, row, "args"));
    out.env = stored_list(json_column(result, row, "env"));
    out.headers = stored_list(json_column(result, row, "headers"));
    out.tools = json::records_of<ToolInfo>(json_column(result, row, "tools"));
    out.disabled_tools = json::read<std::vector<std::string>>(json_column(result, row, "disabled_tools"));
    return out;
}

McpServerView McpRow::into_view() const {
    McpServerView view;
    view.id = id;
    view.name = name;
    view.slug = slug;
    view.transport = type == "remote_http" ? Transport::Http : Transport::Stdio;
    view.command = command;
    view.args = args;
    view.env = mask(env);
    view.cwd = cwd;
    view.url = url;
    view.headers = mask(headers);
    view.enabled = enabled;
    view.tools = tools;
    view.disabled_tools = disabled_tools;
    view.oauth = oauth;
    view.last_status = last_status;
    view.last_error = last_error;
    return view;
}

ShapedInput shape_input(const McpServerInput& input) {
    ShapedInput shaped;
    if (input.transport == Transport::Http) {
        const std::optional<std::string> url = trimmed(input.url);
        if (!url || !(url->starts_with("https://") || url->starts_with("http://"))) throw Error(NEEDS_URL);
        shaped.type = "remote_http";
        shaped.url = url;
        shaped.headers = input.headers;
        return shaped;
    }
    const std::optional<std::string> command = trimmed(input.command);
    if (!command || command->empty()) throw Error(NEEDS_COMMAND);
    // An env secret is stored under its bare name, beside the headers' "hdr:" names and the OAuth
    // record: one of those names would overwrite that secret, and an update or a delete of this
    // entry would then remove it.
    for (const EnvVarInput& entry : input.env)
        if (entry.secret && (entry.key.starts_with("hdr:") || entry.key == OAUTH_CREDENTIALS_KEY))
            throw Error(fmt::format("reserved secret name: {}", entry.key));
    shaped.type = "local_stdio";
    shaped.command = command;
    shaped.args = input.args;
    shaped.env = input.env;
    shaped.cwd = trimmed(input.cwd);
    if (shaped.cwd && shaped.cwd->empty()) shaped.cwd.reset();
    return shaped;
}

std::string slugify(std::string_view name) {
    std::string slug;
    bool separated = false;
    unicode::for_each_code_point(unicode::trim_white_space(name), [&](char32_t cp, std::size_t, std::size_t) {
        if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
        if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) {
            if (separated && !slug.empty()) slug += '_';
            slug += static_cast<char>(cp);
            separated = false;
        } else {
            separated = true;
        }
    });
    return slug.empty() ? "server" : slug;
}

std::string unique_slug(const db::Pool& pool, const std::string& workspace_id, const std::string& base) {
    std::string candidate = base;
    for (int counter = 2;; ++counter) {
        db::Result taken =
            pool.acquire()->exec(R"(select count(*) from mcp_servers where workspace_id = $1 and slug = $2)",
                                 {db::param(workspace_id), db::param(candidate)});
        if (taken.int64(0, 0) == 0) return candidate;
        candidate = fmt::format("{}_{}", base, counter);
    }
}

std::vector<EnvVarView> mask(const std::vector<StoredEnv>& entries) {
    std::vector<EnvVarView> views;
    for (const StoredEnv& entry : entries)
        views.push_back({entry.key, entry.secret ? std::nullopt : entry.value, entry.secret});
    return views;
}

}  // namespace pelko::mcp
