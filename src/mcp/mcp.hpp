#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/driver.hpp"
#include "agent/session.hpp"
#include "capability_table/capabilities.hpp"
#include "core/db.hpp"
#include "engines/launch.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace pelko::agent {
struct PumpSinks;
struct ShellCallbacks;
struct SinkOptions;
}  // namespace pelko::agent

// The tool servers handed to an agent engine for one session, and the start-up state that
// the engines report of them.
namespace pelko::mcp {

// The launch descriptions of the servers are the agent session's own records, and the engines
// write them into their configurations; the registry builds and hands them over by these names.
using agent::HttpHeader;
using agent::HttpServer;
using agent::McpServerSpec;
using agent::StdioServer;

using agent::child_env;
using agent::claude_mcp_entry;
using agent::codex_overrides;
using agent::toml_str_array;
using agent::toml_string;

// Stores the start-up status (and error text, none clearing it) that an engine last reported
// for the workspace's server with this slug; a server without a row is left alone.
void set_status(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                const std::string& status, const std::optional<std::string>& error);

// The pump's hook that stores each start-up status a session's engine reports (set_status).
agent::PumpSinks status_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                             const agent::SinkOptions& options);

// ---- The registry's records ----

enum class Transport { Stdio, Http };

// A transport is written as its word, "stdio" or "http", wherever a record holds one.
void to_json(json::OrderedJson& out, Transport transport);

// One environment variable or header as entered: a secret value goes to the secret store.
struct EnvVarInput {
    std::string key;
    std::optional<std::string> value;
    bool secret = false;

    static constexpr std::string_view NAME = "EnvVarInput";
    static constexpr auto FIELDS = std::tuple{
        record::field("key", &EnvVarInput::key),
        record::field("value", &EnvVarInput::value),
        record::field("secret", &EnvVarInput::secret).or_default_when_null(),
    };
    static EnvVarInput from_json(const json::Json& value) { return record::read<EnvVarInput>(value); }
};

// A new or changed server as entered; a list left out is empty.
struct McpServerInput {
    std::string name;
    Transport transport = Transport::Stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<EnvVarInput> env;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    std::vector<EnvVarInput> headers;

    static constexpr std::string_view NAME = "McpServerInput";
    // The transport is read by hand, from its word.
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &McpServerInput::name),
        record::field("command", &McpServerInput::command),
        record::field("args", &McpServerInput::args).or_default(),
        record::field("env", &McpServerInput::env).or_default(),
        record::field("cwd", &McpServerInput::cwd),
        record::field("url", &McpServerInput::url),
        record::field("headers", &McpServerInput::headers).or_default(),
    };
    static McpServerInput from_json(const json::Json& value);
};

// A validated input: what goes into the row besides name and slug.
struct ShapedInput {
    std::string type;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<EnvVarInput> env;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    std::vector<EnvVarInput> headers;
};

// One tool of a server as last listed; its JSON form leaves out a missing description. The
// cached listing of a row is read and written through these fields too, so every answer that
// holds tools lists their keys in one order.
struct ToolInfo {
    std::string name;
    std::optional<std::string> description;

    static constexpr std::string_view NAME = "ToolInfo";
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &ToolInfo::name),
        record::field("description", &ToolInfo::description).omit_empty(),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
    static ToolInfo from_json(const json::Json& value) { return record::read<ToolInfo>(value); }
};

// One variable or header as stored in the row; a secret one has no value there.
struct StoredEnv {
    std::string key;
    bool secret = false;
    std::optional<std::string> value;

    static constexpr std::string_view NAME = "StoredEnv";
    static constexpr auto FIELDS = std::tuple{
        record::field("key", &StoredEnv::key),
        record::field("secret", &StoredEnv::secret),
        record::field("value", &StoredEnv::value).omit_empty(),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
    static StoredEnv from_json(const json::Json& value) { return record::read<StoredEnv>(value); }
};

// One variable or header as shown: a secret's value is always null.
struct EnvVarView {
    std::string key;
    std::optional<std::string> value;
    bool secret = false;

    static constexpr auto FIELDS = std::tuple{
        record::field("key", &EnvVarView::key),
        record::field("value", &EnvVarView::value),
        record::field("secret", &EnvVarView::secret),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct McpServerView {
    std::string id;
    std::string name;
    std::string slug;
    Transport transport = Transport::Stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<EnvVarView> env;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    std::vector<EnvVarView> headers;
    bool enabled = true;
    // The last tool listing as stored.
    std::vector<ToolInfo> tools;
    std::vector<std::string> disabled_tools;
    bool oauth = false;
    std::optional<std::string> last_status;
    std::optional<std::string> last_error;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &McpServerView::id),
        record::field("name", &McpServerView::name),
        record::field("slug", &McpServerView::slug),
        record::field("transport", &McpServerView::transport),
        record::field("command", &McpServerView::command),
        record::field("args", &McpServerView::args),
        record::field("env", &McpServerView::env),
        record::field("cwd", &McpServerView::cwd),
        record::field("url", &McpServerView::url),
        record::field("headers", &McpServerView::headers),
        record::field("enabled", &McpServerView::enabled),
        record::field("tools", &McpServerView::tools),
        record::field("disabled_tools", &McpServerView::disabled_tools),
        record::field("oauth", &McpServerView::oauth),
        record::field("last_status", &McpServerView::last_status),
        record::field("last_error", &McpServerView::last_error),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// A row of mcp_servers as read with SELECT_LIST.
struct McpRow {
    std::string id;
    std::string type;
    std::string name;
    std::string slug;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<StoredEnv> env;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    std::vector<StoredEnv> headers;
    bool enabled = true;
    std::vector<ToolInfo> tools;
    std::vector<std::string> disabled_tools;
    bool oauth = false;
    std::optional<std::string> last_status;
    std::optional<std::string> last_error;

    // Read from rows only; the keys are the columns' names. The lists and the tool listing are
    // JSON texts, parsed by hand.
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &McpRow::id, "id"),
        record::field("type", &McpRow::type, "type"),
        record::field("name", &McpRow::name, "name"),
        record::field("slug", &McpRow::slug, "slug"),
        record::field("command", &McpRow::command, "command"),
        record::field("args", &McpRow::args),
        record::field("env", &McpRow::env),
        record::field("cwd", &McpRow::cwd, "cwd"),
        record::field("url", &McpRow::url, "url"),
        record::field("headers", &McpRow::headers),
        record::field("enabled", &McpRow::enabled, "enabled"),
        record::field("tools", &McpRow::tools),
        record::field("disabled_tools", &McpRow::disabled_tools),
        record::field("oauth", &McpRow::oauth, "oauth"),
        record::field("last_status", &McpRow::last_status, "last_status"),
        record::field("last_error", &McpRow::last_error, "last_error"),
    };
    static McpRow from_result(const db::Result& result, int row);
    McpServerView into_view() const;
};

// The columns every query that reads whole rows selects, in McpRow's order.
inline constexpr std::string_view SELECT_LIST =
    "id, type, name, slug, command, args, env, cwd, url, headers, enabled, tools, disabled_tools, oauth, "
    "last_status, last_error";

// Checks the input for its transport and keeps only what that transport uses. A secret env
// entry may not take a name under which a header's secret or the OAuth record is kept.
ShapedInput shape_input(const McpServerInput& input);
// The slug of a name: a-z and 0-9, runs of anything else one "_"; "server" when nothing is left.
std::string slugify(std::string_view name);
// `base`, or the first "_N" variant of it that no server of the workspace has.
std::string unique_slug(const db::Pool& pool, const std::string& workspace_id, const std::string& base);
std::vector<EnvVarView> mask(const std::vector<StoredEnv>& entries);

// ---- Secrets of the tool servers, by server id and key ----

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual void set(const std::string& server_id, const std::string& key, const std::string& value) = 0;
    // Nothing stored is no value, not an error.
    virtual std::optional<std::string> get(const std::string& server_id, const std::string& key) = 0;
    // Removing what is not there succeeds.
    virtual void remove(const std::string& server_id, const std::string& key) = 0;
    // Throws Error when a `set` could not be done now, and changes nothing a `get` reads; a
    // store that cannot tell beforehand succeeds.
    virtual void check_writable() {}
};

// Items of the desktop's secret store, account "mcp-env:{id}:{key}".
class KeychainSecretStore : public SecretStore {
public:
    void set(const std::string& server_id, const std::string& key, const std::string& value) override;
    std::optional<std::string> get(const std::string& server_id, const std::string& key) override;
    void remove(const std::string& server_id, const std::string& key) override;
};

// The development file: one JSON object of "{id}:{key}" to value, mode 0600 in a 0700 folder.
// A file that does not parse reads as empty but is never written over.
class FileSecretStore : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    void set(const std::string& server_id, const std::string& key, const std::string& value) override;
    std::optional<std::string> get(const std::string& server_id, const std::string& key) override;
    void remove(const std::string& server_id, const std::string& key) override;
    // Writes the file back as it reads, through every step a `set` takes.
    void check_writable() override;

private:
    std::filesystem::path path_;
};

// The file store at $HOME/.pelko/dev-mcp-secrets.json when PELKO_SESSION_STORE is exactly
// "file" through the configuration gate, else the desktop's secret store.
std::unique_ptr<SecretStore> secret_store();

// The secret store keys of a row's secret env entries, then "hdr:" + those of its headers.
std::vector<std::string> row_secret_keys(const McpRow& row);

// Stores the entries: secret values into the store under `prefix` + key (an entry without a
// value writes "" when `write_empty`, else leaves the store as it is), the others as they are.
// Gives the stored entries and the secret keys, both in input order.
std::pair<std::vector<StoredEnv>, std::vector<std::string>> persist_list(
    SecretStore& store, const std::string& server_id, const std::vector<EnvVarInput>& entries,
    std::string_view prefix, bool write_empty);

// The secret store key of a server's OAuth record.
inline constexpr const char* OAUTH_CREDENTIALS_KEY = "oauth:credentials";

// The server's OAuth record under OAUTH_CREDENTIALS_KEY, one store access each; nothing
// stored is no value, and deleting nothing succeeds.
std::optional<std::string> oauth_secret_get(const std::string& server_id);
void oauth_secret_set(const std::string& server_id, const std::string& text);
void oauth_secret_delete(const std::string& server_id);
// Throws Error when the record could not be stored now.
void oauth_secret_check_writable();

enum class Enabled { No, Yes };

// The server's row, or nothing when no server has this id.
std::optional<McpRow> find_row(const db::Pool& pool, const std::string& server_id);
// What a lookup of a server says when no row has its id: "MCP server not found: {id}".
std::string server_not_found(std::string_view server_id);

// Registers a server in the workspace and attaches it for the personal agent. Validation fails
// before anything is written.
McpServerView create(const db::Pool& pool, const std::string& workspace_id, const McpServerInput& input,
                     const std::optional<std::string>& creator = std::nullopt,
                     Enabled enabled = Enabled::Yes);

// The workspace's servers, ordered by name, masked.
std::vector<McpServerView> list(const db::Pool& pool, const std::string& workspace_id);
// Replaces what the input gives; slug, switches, tool listing, OAuth flag and credentials stay.
// An unknown id or an invalid input fails before anything is written.
McpServerView update(const db::Pool& pool, const std::string& server_id, const McpServerInput& input);
// Removes the server's secrets and OAuth record, its row and every attachment of it; an
// unknown id fails with server_not_found and removes nothing.
void delete_server(const db::Pool& pool, const std::string& server_id);
// An unknown id fails with server_not_found and changes nothing.
void set_enabled(const db::Pool& pool, const std::string& server_id, bool enabled);
// The home projects the server is granted to, in database order.
std::vector<std::string> list_scopes(const db::Pool& pool, const std::string& server_id);
// Replaces the server's project grants; the personal agent's attachment stays.
void set_scopes(const db::Pool& pool, const std::string& server_id,
                const std::vector<std::string>& home_project_ids);

// ---- Hand-over at session start ----

// "MCP_HDR_{SLUG}_{n}": the variable of the header at stored position n.
std::string header_env_var(std::string_view slug, std::size_t n);
// The row made ready for an engine, secrets read from `store`; nothing when the row names
// nothing that can run. A secret that is not stored leaves its entry out.
std::optional<McpServerSpec> row_to_spec(SecretStore& store, const McpRow& row);
// For a remote server signed in with OAuth: appends "Authorization: Bearer …" with the
// server's current access token. Never fails: a header the user set wins, no credentials add
// nothing, and any failure is one line on standard error with the launch description left as it was.
void inject_oauth_header(McpServerSpec& spec, const std::string& server_id);
// The enabled servers of the workspace attached to the anchors, directly or through a plugin,
// in slug order. A failing secret read fails the whole selection.
std::vector<McpServerSpec> resolve_enabled_specs(const db::Pool& pool, const std::string& workspace_id,
                                                 const std::vector<capabilities::Anchor>& anchors);

// What a session start takes from the registry: the enabled servers attached to its anchors.
// A failed selection gives none, with a line on standard error.
agent::SessionContributor session_contributor();

}  // namespace pelko::mcp
