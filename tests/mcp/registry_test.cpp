/*
 * Drives the server registry against a real database and a secrets file on disk, and checks what
 * each place holds after a call. A server is split between the two: its row carries names, plain
 * values and flags, while secret values sit in the file under the server's id. The fixture's
 * helpers flatten both sides into short strings, so one comparison covers a whole state, including
 * entries that should be gone. Within a test the calls build on one another, so moving one changes
 * what later expectations see.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/db.hpp"
#include "mcp/mcp.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::mcp {
namespace {

namespace fs = std::filesystem;

// A fresh database and a development secrets file under a home of the test's own.
struct Registry : ::testing::Test {
    // Members are initialized in declaration order: home has to exist before HOME and the secrets
    // path are built from it, and the environment is in place before the pool and any registry
    // call.
    fs::path home = test::temp_dir("mcp-registry");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    db::Pool pool = db::connect(test::fresh_database_url("mcp_registry"));
    fs::path secrets = home / ".pelko" / "dev-mcp-secrets.json";
    int projects = 0;

    // Reads the first column of the first row, so the statement has to yield a row; the inserts
    // passed here end in "returning id" for that reason. A null comes back as "<null>", which
    // keeps it apart from an empty string.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    std::string workspace(const std::string& name) {
        return scalar(R"(insert into workspaces (name, root_path) values ($1, $2) returning id)",
                      {db::param(name), db::param("/w/" + name)});
    }
    // The counter gives project uids that differ across workspaces too: uid-1, uid-2 and so on
    // within one test.
    std::string home_project(const std::string& workspace_id) {
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'P', $2) returning id)",
            {db::param(workspace_id), db::param("uid-" + std::to_string(++projects))});
    }
    // The server's secrets in the file, "KEY=value" in key order.
    std::string stored(const std::string& id) {
        // A missing file and a file without entries for this id both read as "".
        if (!fs::exists(secrets)) return "";
        std::string out;
        const json::Json file = json::parse_strict(test::read_file(secrets));
        // The colon belongs to the prefix and is cut off with the id, but later colons stay:
        // "<id>:hdr:Authorization" is shown as "hdr:Authorization".
        for (const auto& [key, value] : file.items())
            if (key.starts_with(id + ":"))
                out += (out.empty() ? "" : " ") + key.substr(id.size() + 1) + "=" + value.get<std::string>();
        return out;
    }
    // Sorting is by scope kind alone, so a person row comes before a project row, while two
    // project rows would have no fixed order. The aggregate yields one row even without matches,
    // and coalesce turns its null into "".
    std::string attachments(const std::string& id) {
        return scalar(
            R"(select coalesce(string_agg(scope_kind || coalesce(':' || workspace_id::text, ''), ' ' order by scope_kind), '')
               from capability_attachment where capability_kind = 'mcp' and capability_ref = $1)",
            {db::param(id)});
    }
};

// The entries as shown: "KEY=value" or "KEY*" for a secret.
std::string shown(const std::vector<EnvVarView>& entries) {
    // Besides formatting, this checks that no secret entry carries a value, so each test that
    // prints a view also tests the masking.
    std::string out;
    for (const EnvVarView& entry : entries) {
        if (!out.empty()) out += " ";
        out += entry.secret ? entry.key + "*" : entry.key + "=" + entry.value.value_or("<null>");
        EXPECT_TRUE(!entry.secret || !entry.value) << entry.key;
    }
    return out;
}

McpServerInput local(std::vector<EnvVarInput> env) {
    McpServerInput input;
    input.name = "Files";
    input.command = "files-server";
    input.args = {"--root", "/w"};
    input.env = std::move(env);
    return input;
}

// Covers what a missing value means. On create it is stored as an empty string; on update it means
// "leave the secret as it is".
TEST_F(Registry, UpdateKeepsReplacesAndRemovesSecretsAsTheEntriesSay) {
    const std::string ws = workspace("A");
    const McpServerView created =
        create(pool, ws,
               local({{"TOKEN", "t", true}, {"EMPTY", std::nullopt, true}, {"PLAIN", std::nullopt, false}}));
    EXPECT_EQ(shown(created.env), "TOKEN* EMPTY* PLAIN=");
    // EMPTY was sent without a value and still gets an entry, an empty one. PLAIN is not secret,
    // so it stays out of the file.
    EXPECT_EQ(stored(created.id), "EMPTY= TOKEN=t");
    // Set directly in the row, so that the loop below can show that an update leaves the flag
    // alone.
    pool.acquire()->exec(R"(update mcp_servers set oauth = true where id = $1)", {db::param(created.id)});

    struct Step {
        const char* what;
        McpServerInput input;
        std::string env;
        std::string headers;
        std::string secrets;
    };
    McpServerInput remote;
    remote.name = "Files renamed";
    remote.transport = Transport::Http;
    remote.url = "https://tools.example/mcp";
    remote.headers = {{"Authorization", "Bearer x", true}, {"X-Team", "7", false}};
    // Only the name differs from the created server; the slug is still expected to be "files"
    // afterwards.
    McpServerInput renamed = local({{"TOKEN", std::nullopt, true}});
    renamed.name = "Other name";
    // Each step starts from the state the previous one left, so the order matters. The file goes
    // from "EMPTY= TOKEN=t" to "TOKEN=t", then "TOKEN=", then nothing, because NEW has no earlier
    // secret to keep, then "NEW=s", and so on to the header secret under its "hdr:" key.
    const Step steps[] = {
        {"a secret sent without a value keeps its secret; a dropped entry loses it", renamed, "TOKEN*", "",
         "TOKEN=t"},
        {"the empty string is stored", local({{"TOKEN", "", true}}), "TOKEN*", "", "TOKEN="},
        {"a renamed key without a value drops the old secret and writes nothing",
         local({{"NEW", std::nullopt, true}}), "NEW*", "", ""},
        {"a value is stored under the new key", local({{"NEW", "s", true}}), "NEW*", "", "NEW=s"},
        {"a secret made plain loses its secret", local({{"NEW", "visible", false}}), "NEW=visible", "", ""},
        {"a secret again", local({{"TOKEN", "s", true}}), "TOKEN*", "", "TOKEN=s"},
        {"a local server made remote loses its env secrets", remote, "", "Authorization* X-Team=7",
         "hdr:Authorization=Bearer x"},
    };
    for (const Step& step : steps) {
        const McpServerView view = update(pool, created.id, step.input);
        EXPECT_EQ(shown(view.env), step.env) << step.what;
        EXPECT_EQ(shown(view.headers), step.headers) << step.what;
        EXPECT_EQ(stored(created.id), step.secrets) << step.what;
        EXPECT_EQ(view.slug, "files") << step.what;
        EXPECT_TRUE(view.oauth) << step.what;
    }
    // Read back through list, to show that the row itself changed and not just the returned view.
    // The command and arguments of the local steps must be gone after the switch to HTTP.
    const McpServerView last = list(pool, ws).at(0);
    EXPECT_EQ(last.name, "Files renamed");
    EXPECT_EQ(last.transport, Transport::Http);
    EXPECT_EQ(last.command, std::nullopt);
    EXPECT_TRUE(last.args.empty());

    // Both updates below fail, and the file must stay the same byte for byte. An update therefore
    // has to find the server and check the names before it writes any secret.
    const std::string before = test::read_file(secrets);
    EXPECT_EQ(test::error_message([&] {
                  update(pool, "00000000-0000-4000-8000-000000000000", local({{"TOKEN", "x", true}}));
              }),
              "MCP server not found: 00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(test::error_message([&] {
                  update(pool, created.id, local({{"hdr:Authorization", "x", true}}));
              }),
              "reserved secret name: hdr:Authorization");
    EXPECT_EQ(test::read_file(secrets), before);
    // The row is untouched by the refused update as well.
    EXPECT_EQ(list(pool, ws).at(0).url, "https://tools.example/mcp");
}

TEST_F(Registry, DeleteLeavesNoSecretRowOrAttachment) {
    const std::string ws = workspace("A");
    const McpServerView doomed = create(pool, ws, local({{"TOKEN", "t", true}}));
    // Same name and same secret key as the doomed server, so only the id in front of the key keeps
    // the two secrets apart.
    const McpServerView kept = create(pool, ws, local({{"TOKEN", "k", true}}));
    // This key appears in no env or header entry, so a delete that only went through the listed
    // entries would leave it behind.
    FileSecretStore(secrets).set(doomed.id, "oauth:credentials", "{}");
    // Adds the project grant. The person grant seen in the next check was already made by create.
    set_scopes(pool, doomed.id, {home_project(ws)});
    EXPECT_EQ(attachments(doomed.id), "person:" + ws + " project:" + ws);

    delete_server(pool, doomed.id);
    EXPECT_EQ(stored(doomed.id), "");
    EXPECT_EQ(attachments(doomed.id), "");
    EXPECT_EQ(scalar(R"(select count(*) from mcp_servers where id = $1)", {db::param(doomed.id)}), "0");
    EXPECT_EQ(stored(kept.id), "TOKEN=k");
    EXPECT_EQ(kept.slug, "files_2");

    // An id no server has is named as missing and takes nothing, not even what is stored under it.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    FileSecretStore(secrets).set(unknown, "oauth:credentials", "{}");
    scalar(
        R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, state)
              values ($1, 'mcp', $2, 'person', 'active') returning id)",
        {db::param(ws), db::param(unknown)});
    // The existence check has to come before any removal, otherwise the secret and the attachment
    // placed under this id would be lost along with the error.
    EXPECT_EQ(test::error_message([&] { delete_server(pool, unknown); }), "MCP server not found: " + unknown);
    EXPECT_EQ(stored(unknown), "oauth:credentials={}");
    EXPECT_EQ(attachments(unknown), "person:" + ws);
    EXPECT_EQ(stored(kept.id), "TOKEN=k");
    delete_server(pool, kept.id);
    EXPECT_TRUE(list(pool, ws).empty());
}

// beta is created first, so the expected order can't come from the order of creation.
TEST_F(Registry, ListsByNameSwitchesAndGrants) {
    const std::string ws = workspace("A");
    const std::string other = workspace("B");
    McpServerInput b = local({});
    b.name = "beta";
    McpServerInput a = local({});
    a.name = "alpha";
    const std::string beta = create(pool, ws, b).id;
    const std::string alpha = create(pool, ws, a).id;
    std::vector<std::string> names;
    for (const McpServerView& view : list(pool, ws)) names.push_back(view.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(list(pool, other).empty());

    set_enabled(pool, beta, false);
    // Switching an unknown id is an error, not a silent update of zero rows.
    EXPECT_EQ(test::error_message([&] { set_enabled(pool, "00000000-0000-4000-8000-000000000000", false); }),
              "MCP server not found: 00000000-0000-4000-8000-000000000000");
    EXPECT_FALSE(list(pool, ws).at(1).enabled);
    EXPECT_TRUE(list(pool, ws).at(0).enabled);

    const std::string mine = home_project(ws);
    const std::string theirs = home_project(other);
    // Four ids go in and two grants come out: the repeated project counts once, the project of the
    // other workspace is accepted, and the id without a project is dropped without an error.
    set_scopes(pool, alpha, {mine, mine, theirs, "00000000-0000-4000-8000-000000000000"});
    std::vector<std::string> scopes = list_scopes(pool, alpha);
    // The ids are generated by the database, so both sides are sorted before they are compared.
    std::sort(scopes.begin(), scopes.end());
    std::vector<std::string> expected{mine, theirs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scopes, expected);
    // The grant is filed under the project's workspace, not under the one the server belongs to.
    EXPECT_EQ(scalar(R"(select workspace_id::text from capability_attachment
                        where capability_ref = $1 and scope_id = $2)",
                     {db::param(alpha), db::param(theirs)}),
              other);
    // An empty list takes away the project grants only; the person grant stays.
    set_scopes(pool, alpha, {});
    EXPECT_TRUE(list_scopes(pool, alpha).empty());
    EXPECT_EQ(attachments(alpha), "person:" + ws);
}

TEST_F(Registry, SlugsAreUniqueWithinTheirWorkspace) {
    const std::string ws = workspace("A");
    const std::string other = workspace("B");
    // Creates a real server each time, and that row is what makes the next equal slug collide.
    const auto slug_of = [&](const std::string& workspace_id, const std::string& name) {
        McpServerInput input = local({});
        input.name = name;
        return create(pool, workspace_id, input).slug;
    };
    // Rows are created from left to right. "a 2" takes a_2 by itself, so "A 2", which reduces to
    // the same slug, becomes a_2_2 and not a_3.
    const std::pair<std::string, std::string> created[] = {
        {"", "server"},       {"!!!", "server_2"},    {"   ", "server_3"},
        {"a", "a"},           {"a 2", "a_2"},         {"A 2", "a_2_2"},
        {"Linear", "linear"}, {"linear", "linear_2"}, {"LINEAR", "linear_3"},
    };
    for (const auto& [name, slug] : created) EXPECT_EQ(slug_of(ws, name), slug) << name;
    EXPECT_EQ(slug_of(other, "Linear"), "linear");
    // A free slug is returned as it is, even when it ends in a number. For "server" the plain
    // form, _2 and _3 are taken by the table above, so _4 is next.
    EXPECT_EQ(unique_slug(pool, ws, "linear_9"), "linear_9");
    EXPECT_EQ(unique_slug(pool, ws, "server"), "server_4");
}

}  // namespace
}  // namespace pelko::mcp
