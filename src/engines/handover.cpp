/*
 * Turns one McpServerSpec, a local stdio server or a remote HTTP one, into what an engine needs to
 * reach it. For codex that is two halves which belong together: codex_overrides writes
 * command-line settings that name environment variables, and child_env supplies the values for
 * those names. claude_mcp_entry instead puts the values themselves into one JSON entry, paired
 * with the server's name. toml_string and toml_str_array do the quoting that the command-line
 * settings need.
 */
#include <fmt/format.h>

#include "engines/launch.hpp"

namespace pelko::agent {

namespace {

// An override of the server's key `key`: "-c" and "mcp_servers.<slug>.<key>=<value>".
void add_override(std::vector<std::string>& arguments, const std::string& slug, std::string_view key,
                  const std::string& value) {
    // Flag and setting are two separate arguments. The value goes in as it stands, so it must
    // already be TOML: text through toml_string, lists through toml_str_array.
    arguments.emplace_back("-c");
    arguments.push_back(fmt::format("mcp_servers.{}.{}={}", slug, key, value));
}

}  // namespace

std::string toml_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // A plain char may be signed: 0xC3 would then be negative, pass the < 0x20 test and be
        // escaped. As unsigned it is 195, and the bytes of a UTF-8 character go through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    quoted += fmt::format("\\u{:04X}", byte);
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::string toml_str_array(const std::vector<std::string>& items) {
    std::string array = "[";
    for (const std::string& item : items) {
        // A size above 1 means an item already follows the bracket: a and b give ["a","b"], no
        // items give [].
        if (array.size() > 1) array += ',';
        array += toml_string(item);
    }
    array += ']';
    return array;
}

std::vector<std::string> codex_overrides(const McpServerSpec& server) {
    std::vector<std::string> arguments;
    const auto approve = toml_string("approve");
    if (const auto* local = std::get_if<StdioServer>(&server)) {
        const std::string& slug = local->name;
        if (!local->disabled_tools.empty())
            add_override(arguments, slug, "disabled_tools", toml_str_array(local->disabled_tools));
        add_override(arguments, slug, "command", toml_string(local->command));
        add_override(arguments, slug, "default_tools_approval_mode", approve);
        if (!local->args.empty()) add_override(arguments, slug, "args", toml_str_array(local->args));
        if (!local->env.empty()) {
            std::vector<std::string> names;
            // Only the names go on the command line; child_env hands over the values, so both must
            // cover the same variables.
            for (const auto& [name, value] : local->env) names.push_back(name);
            add_override(arguments, slug, "env_vars", toml_str_array(names));
        }
        if (local->cwd) add_override(arguments, slug, "cwd", toml_string(*local->cwd));
        return arguments;
    }
    const auto& remote = std::get<HttpServer>(server);
    const std::string& slug = remote.name;
    if (!remote.disabled_tools.empty())
        add_override(arguments, slug, "disabled_tools", toml_str_array(remote.disabled_tools));
    add_override(arguments, slug, "url", toml_string(remote.url));
    add_override(arguments, slug, "default_tools_approval_mode", approve);
    if (!remote.headers.empty()) {
        std::string pairs;
        for (const HttpHeader& header : remote.headers) {
            if (!pairs.empty()) pairs += ", ";
            // A header X-Key held in the variable KEY_VAR gives { "X-Key" = "KEY_VAR" }; the
            // header's value stays out of the arguments.
            pairs += toml_string(header.name) + " = " + toml_string(header.env_var);
        }
        add_override(arguments, slug, "env_http_headers", "{ " + pairs + " }");
    }
    return arguments;
}

std::vector<std::pair<std::string, std::string>> child_env(const McpServerSpec& server) {
    if (const auto* local = std::get_if<StdioServer>(&server)) return local->env;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const HttpHeader& header : std::get<HttpServer>(server).headers)
        pairs.emplace_back(header.env_var, header.value);
    return pairs;
}

std::pair<std::string, json::Json> claude_mcp_entry(const McpServerSpec& server) {
    json::Json entry = json::Json::object();
    if (const auto* local = std::get_if<StdioServer>(&server)) {
        entry["type"] = "stdio";
        entry["command"] = local->command;
        entry["args"] = local->args;
        if (!local->env.empty()) {
            json::Json env = json::Json::object();
            // The target is a JSON object, so of two variables with the same name the later one
            // wins.
            for (const auto& [name, value] : local->env) env[name] = value;
            entry["env"] = std::move(env);
        }
        if (local->cwd) entry["cwd"] = *local->cwd;
        return {local->name, std::move(entry)};
    }
    const auto& remote = std::get<HttpServer>(server);
    entry["type"] = "http";
    entry["url"] = remote.url;
    if (!remote.headers.empty()) {
        json::Json headers = json::Json::object();
        for (const HttpHeader& header : remote.headers) headers[header.name] = header.value;
        entry["headers"] = std::move(headers);
    }
    return {remote.name, std::move(entry)};
}

}  // namespace pelko::agent
