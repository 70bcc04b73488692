/*
 * Checks which servers a workspace hands over for launch, and which environment pairs go with
 * them. Rows and secrets are set up through the registry's own create call, then switched off,
 * detached or granted again to cover each way in or out of the selection. The result is compared
 * as one text, so a surplus server, a wrong order or a missing pair all show up. The last test
 * replaces the process-wide secret store and has to put it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "capability_table/capabilities.hpp"
#include "core/db.hpp"
#include "mcp/mcp.hpp"
#include "platform/secret_store.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/pg.hpp"

namespace pelko::mcp {
namespace {

// One line per server's launch description: its kind, name, and the pairs it hands over in
// the environment.
std::string described(const std::vector<McpServerSpec>& specs) {
    std::string out;
    for (const McpServerSpec& spec : specs) {
        out += std::holds_alternative<HttpServer>(spec) ? "http " : "stdio ";
        // The generic lambda works for each kind of server because they all have a name member.
        // That name is the slug: a server created as "Alpha" prints as "alpha".
        out += std::visit([](const auto& server) { return server.name; }, spec);
        for (const auto& [name, value] : child_env(spec)) out += " " + name + "=" + value;
        out += "\n";
    }
    return out;
}

// The slug is put in upper case and the header's position is appended. Digits and underscores pass
// through, so "my_srv2" at position 3 ends in MY_SRV2_3.
TEST(HeaderVariables, OnlyTheLettersChangeCase) {
    EXPECT_EQ(header_env_var("my_srv2", 3), "MCP_HDR_MY_SRV2_3");
    EXPECT_EQ(header_env_var("a_1_b", 0), "MCP_HDR_A_1_B_0");
}

struct Selection : ::testing::Test {
    // Declared ahead of the environment members, since HOME is set from it and members are
    // initialized in this order.
    std::filesystem::path home = test::temp_dir("mcp-selection");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    db::Pool pool = db::connect(test::fresh_database_url("mcp_selection"));

    std::string workspace(const std::string& name) {
        return pool.acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ($1, $2) returning id)",
                   {db::param(name), db::param("/w/" + name)})
            .text(0, 0);
    }
    // Goes through create, so the server starts out enabled and attached to the person; tests that
    // need another state change it afterwards.
    McpServerView server(const std::string& ws, const std::string& name, std::vector<EnvVarInput> env) {
        McpServerInput input;
        input.name = name;
        input.command = "run-" + name;
        input.env = std::move(env);
        return create(pool, ws, input);
    }
};

TEST_F(Selection, EnabledAttachedServersOfTheWorkspaceInSlugOrderWithTheirSecrets) {
    const std::string ws = workspace("A");
    const std::string other = workspace("B");
    McpServerInput remote;
    remote.name = "Alpha";
    remote.transport = Transport::Http;
    remote.url = "https://a.example/mcp";
    // Positions count all headers, secret or not: A is 0, B is 1 and C is 2. The plain header B
    // travels through the environment like the secret one.
    remote.headers = {{"A", std::nullopt, true}, {"B", "b", false}, {"C", "c", true}};
    const McpServerView alpha = create(pool, ws, remote);
    // Header A's secret is missing altogether: it is left out and its position stays used.
    FileSecretStore(home / ".pelko" / "dev-mcp-secrets.json").remove(alpha.id, "hdr:A");
    server(ws, "zulu", {{"TOKEN", "t", true}, {"MODE", "fast", false}});
    // Still attached, so the enabled flag alone has to keep it out.
    const McpServerView off = server(ws, "beta", {});
    set_enabled(pool, off.id, false);
    // The reverse case: enabled, but without any attachment.
    const McpServerView unattached = server(ws, "gamma", {});
    capabilities::detach_all(pool, "mcp", unattached.id);
    const McpServerView elsewhere = server(other, "delta", {});
    // Attached in this workspace's scope too, but its row belongs to the other workspace.
    capabilities::attach(pool, ws, "mcp", elsewhere.id, capabilities::Anchor::person());

    // Of five servers two remain. beta is disabled, gamma is detached and delta's row is in
    // workspace B.
    EXPECT_EQ(described(resolve_enabled_specs(pool, ws, {capabilities::Anchor::person()})),
              "http alpha MCP_HDR_ALPHA_1=b MCP_HDR_ALPHA_2=c\n"
              "stdio zulu TOKEN=t MODE=fast\n");
}

TEST_F(Selection, AServerAttachedDirectlyAndThroughAPluginIsHandedOverOnce) {
    const std::string ws = workspace("A");
    const McpServerView both = server(ws, "both", {});
    const McpServerView member = server(ws, "member", {});
    // Leaves the plugin as the only way to this server, while "both" can also be reached through
    // its own attachments.
    capabilities::detach_all(pool, "mcp", member.id);
    const std::string plugin =
        pool.acquire()
            ->exec(R"(insert into plugin (workspace_id, slug, name) values ($1, 'kit', 'Kit') returning id)",
                   {db::param(ws)})
            .text(0, 0);
    for (const std::string& id : {both.id, member.id})
        pool.acquire()->exec(
            R"(insert into plugin_member (plugin_id, member_kind, member_ref) values ($1, 'mcp', $2))",
            {db::param(plugin), db::param(id)});
    // The plugin's grant to the person, and a second row of the server's own: a person row has no
    // scope id, so nothing stops it from being added twice.
    capabilities::attach(pool, ws, "plugin", plugin, capabilities::Anchor::person());
    // "both" is now reachable by three routes: the grant from create, the plugin and this row. It
    // must still appear once.
    capabilities::attach(pool, ws, "mcp", both.id, capabilities::Anchor::person());

    EXPECT_EQ(described(resolve_enabled_specs(pool, ws, {capabilities::Anchor::person()})),
              "stdio both\nstdio member\n");
}

// A desktop secret store that refuses every read, as a locked keyring does.
class RefusingStore : public secret_store::SecretStore {
public:
    // Only reading fails. Saving and removing do nothing, so an error in the test can only come
    // from a read.
    std::optional<std::string> load(std::string_view, std::string_view) override {
        throw Error("the keyring is locked");
    }
    void save(std::string_view, std::string_view, std::string_view) override {}
    void remove(std::string_view, std::string_view) override {}
};

// The servers are created while the file store is still selected. Only then is that setting
// withdrawn, so that the selection reads from the refusing store.
TEST_F(Selection, AFailingSecretReadFailsTheWholeSelection) {
    const std::string ws = workspace("A");
    server(ws, "plain", {});
    server(ws, "secret", {{"TOKEN", "t", true}});
    test::ScopedEnv keychain{"PELKO_SESSION_STORE", nullptr};
    secret_store::set_current(std::make_shared<RefusingStore>());
    // "plain" needs no secret and could be launched, yet the error has to reach the caller instead
    // of a shorter list.
    EXPECT_EQ(test::error_message([&] { resolve_enabled_specs(pool, ws, {capabilities::Anchor::person()}); }),
              "the keyring is locked");
    // The store outlives this test, so it is reset here. EXPECT_EQ carries on after a mismatch,
    // which lets this line run even when the check above fails.
    secret_store::set_current(nullptr);
}

}  // namespace
}  // namespace pelko::mcp
