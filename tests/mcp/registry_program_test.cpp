/*
 * Runs the tool-server registry end to end: a real program is started on a fresh database, `tavlin
 * ipc` sends it commands, and each effect is checked in the answer, in the database through the
 * test's own pool, or in the secret store from outside. One long sequence, run_registry, serves
 * both tests; they differ in where the secrets live, which the Secrets interface hides from it.
 * The sequence is stateful: its blocks build on the two servers, the secrets and the grants that
 * earlier blocks left, so reordering them changes the expected values. The keyring test does its
 * work in a second run of this binary, told apart by an environment variable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "mcp/mcp.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/secret_service.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// Has the form of a UUID, and serves both as a server id and as a home project id that matches no
// row.
constexpr const char* UNKNOWN_ID = "00000000-0000-4000-8000-000000000000";

// Marks the run of this binary under a session bus of its own, in which the keyring case runs.
constexpr const char* KEYRING_MARK = "PELKO_MCP_KEYRING_CHILD";

// Where the running program keeps the servers' secrets, looked at from outside it.
class Secrets {
public:
    virtual ~Secrets() = default;
    // Every stored secret of the tool servers, "{id}:{key}" to value.
    virtual std::map<std::string, std::string> all() = 0;
    // The program's own store of the same secrets, as a session start opens it.
    virtual std::unique_ptr<mcp::SecretStore> store() = 0;

    // The server's secrets as "KEY=value" in key order.
    std::string of(const std::string& server_id) {
        // Reads the store afresh on each call, so it sees what the program has just written. A
        // server without secrets gives the empty string.
        std::string out;
        // The map sorts by bytes, so upper-case names come first: TOKEN, then hdr:Authorization,
        // then oauth:credentials. Only the id and the first colon are cut off, so
        // "{id}:hdr:Authorization" gives "hdr:Authorization=...". The expected texts below depend
        // on both.
        for (const auto& [key, value] : all())
            if (key.starts_with(server_id + ":"))
                out += (out.empty() ? "" : " ") + key.substr(server_id.size() + 1) + "=" + value;
        return out;
    }
};

// The items of the Secret Service, read with secret-tool.
class KeyringSecrets : public Secrets {
public:
    std::map<std::string, std::string> all() override {
        // Without --all the search would stop at one match, and secrets that should have been
        // removed could go unnoticed.
        const process::Result found = process::run(
            {.argv = {*test::find_program("secret-tool"), "search", "--all", "service", "ai.pelko.desktop"}},
            std::chrono::seconds(60));
        // secret-tool prints each item's secret to standard output and its attributes to standard
        // error, item by item in the same order.
        std::vector<std::string> secrets = lines_after(found.out, "secret = ");
        // The i-th account belongs to the i-th secret. This pairing counts on each secret taking
        // up a single line of the output.
        std::vector<std::string> accounts = lines_after(found.err, "attribute.account = ");
        // An ASSERT needs a function returning void, so a mismatch is only recorded here; the loop
        // below then stops at the shorter list and never reads past either.
        EXPECT_EQ(secrets.size(), accounts.size()) << found.out << found.err;
        std::map<std::string, std::string> items;
        for (std::size_t i = 0; i < std::min(secrets.size(), accounts.size()); ++i) {
            EXPECT_TRUE(accounts[i].starts_with("mcp-env:")) << accounts[i];
            // Cutting the prefix turns "mcp-env:{id}:{key}" into "{id}:{key}", the same form as
            // the keys of the development file, so the checks in run_registry hold for both
            // stores.
            items[accounts[i].substr(std::string_view("mcp-env:").size())] = secrets[i];
        }
        return items;
    }
    std::unique_ptr<mcp::SecretStore> store() override {
        return std::make_unique<mcp::KeychainSecretStore>();
    }

private:
    // Returns the rest of each line that starts with the prefix, in the order of the text; other
    // lines are skipped.
    static std::vector<std::string> lines_after(const std::string& text, std::string_view prefix) {
        std::vector<std::string> values;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
        return values;
    }
};

// The development file in the program's home.
class FileSecrets : public Secrets {
public:
    explicit FileSecrets(fs::path path) : path_(std::move(path)) {}
    std::map<std::string, std::string> all() override {
        // A file that does not exist counts as no secrets, not as an error.
        if (!fs::exists(path_)) return {};
        // The file must be one flat JSON object of strings; anything else throws and fails the
        // test.
        return nlohmann::json::parse(test::read_file(path_)).get<std::map<std::string, std::string>>();
    }
    std::unique_ptr<mcp::SecretStore> store() override {
        // A second store over the same file, in the test's own process, lets run_registry put in
        // and take out records without a command.
        return std::make_unique<mcp::FileSecretStore>(path_);
    }

private:
    fs::path path_;
};

// One `tavlin ipc` run, as a script makes it: the value it printed in the program's key order, or
// its message.
struct Answer {
    // True when the run exited with code 0. Otherwise value holds the error text as a JSON string.
    bool ok;
    Ordered value;
};
// Each call is a process of its own, started with the program's environment; nothing is kept
// between calls except what the program stored.
Answer tavlin_ipc(const test::Program& program, const std::string& command, const Ordered& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) {
        // The trailing newlines go, so that callers can compare the message as a whole.
        std::string message = finished.err;
        while (message.ends_with('\n')) message.pop_back();
        return {false, message};
    }
    // Output that is not JSON throws here. Commands with nothing to report are expected to print
    // null.
    return {true, Ordered::parse(finished.out)};
}

// A view as the program must answer it: the members in this order, secrets as null.
struct Shown {
    std::string id;
    std::string name;
    std::string slug;
    std::string transport;
    // These are JSON values rather than strings because some must be null: a local server has a
    // command and a null url, a remote one the reverse.
    Ordered command;
    Ordered args;
    Ordered env;
    Ordered url;
    Ordered headers;

    Ordered json() const {
        // ordered_json keeps members in the order they are assigned, so the sequence of these
        // lines is itself part of the expected answer.
        Ordered out = Ordered::object();
        out["id"] = id;
        out["name"] = name;
        out["slug"] = slug;
        out["transport"] = transport;
        out["command"] = command;
        out["args"] = args;
        out["env"] = env;
        // The members set to constants, here and below, are those of a newly created server:
        // switched on, no tools, not signed in, no status yet. Shown therefore fits only the
        // answers to mcp_create and the lists before the first update.
        out["cwd"] = nullptr;
        out["url"] = url;
        out["headers"] = headers;
        out["enabled"] = true;
        out["tools"] = Ordered::array();
        out["disabled_tools"] = Ordered::array();
        out["oauth"] = false;
        out["last_status"] = nullptr;
        out["last_error"] = nullptr;
        return out;
    }
};
// The braced list becomes an object because each element is a pair that starts with a string. For
// a secret the caller passes nullptr as the value, since answers never carry it.
Ordered entry(const std::string& key, const Ordered& value, bool secret) {
    return {{"key", key}, {"value", value}, {"secret", secret}};
}

// The whole registry driven over `tavlin ipc` against the program, its secrets checked in `secrets`.
void run_registry(test::Program& program, Secrets& secrets, db::Pool& pool) {
    // Gives the first column of the first row, with "<null>" for SQL null so that it can't be
    // mistaken for an empty string. Statements that change rows need a "returning" clause to give
    // it something to read.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };
    // Lists a server's grants as "kind:workspace", for example "person:" and the workspace id.
    // string_agg over no rows is null, so coalesce turns a server without grants into the empty
    // string.
    const auto attachments = [&](const std::string& id) {
        return scalar(
            R"(select coalesce(string_agg(scope_kind || ':' || workspace_id::text, ' ' order by scope_kind), '')
               from capability_attachment where capability_kind = 'mcp' and capability_ref = $1)",
            {db::param(id)});
    };
    // For commands that must succeed. A failure is recorded but doesn't stop the run, and the
    // caller then gets the error text instead of the result.
    const auto ipc = [&](const std::string& command, const Ordered& args) {
        const Answer answer = tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << "\n" << program.err();
        return answer.value;
    };
    // Workspaces and home projects are inserted directly. There are two of each, so that the
    // checks can tell one workspace's data from the other's.
    const std::string ws =
        scalar(R"(insert into workspaces (name, root_path) values ('A', '/w/a') returning id)");
    const std::string other =
        scalar(R"(insert into workspaces (name, root_path) values ('B', '/w/b') returning id)");
    const auto home_project = [&](const std::string& workspace_id, const std::string& uid) {
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'P', $2) returning id)",
            {db::param(workspace_id), db::param(uid)});
    };
    const std::string mine = home_project(ws, "uid-mine");
    const std::string theirs = home_project(other, "uid-theirs");

    // A local server with a secret env entry and a remote one with a secret header: the answers
    // and the list show the values of neither.
    const Ordered files =
        ipc("mcp_create",
            {{"workspaceId", ws},
             {"input",
              {{"name", " Files "},
               {"command", "files-server"},
               {"args", {"--root", "/srv"}},
               {"env", {{{"key", "TOKEN"}, {"value", "t-1"}, {"secret", true}}, {{"key", "PLAIN"}}}}}}});
    // After a failed command this is a string, on which value() would throw, so the run ends here
    // with a plain failure instead.
    ASSERT_TRUE(files.is_object());
    const std::string files_id = files.value("id", "");
    // The answer differs from the input: " Files " is trimmed, the slug is its lower-case form, a
    // missing transport means stdio, and PLAIN, sent with neither value nor flag, comes back as an
    // empty value that is not secret.
    const Ordered files_shown = Shown{files_id,
                                      "Files",
                                      "files",
                                      "stdio",
                                      "files-server",
                                      {"--root", "/srv"},
                                      {entry("TOKEN", nullptr, true), entry("PLAIN", "", false)},
                                      nullptr,
                                      Ordered::array()}
                                    .json();
    // Comparing the dumped text makes the order of the members count as well as their values.
    EXPECT_EQ(files.dump(), files_shown.dump());
    const Ordered web =
        ipc("mcp_create", {{"workspaceId", ws},
                           {"input",
                            {{"name", "Web"},
                             {"transport", "http"},
                             {"url", "  https://tools.example/mcp "},
                             {"command", "ignored"},
                             {"headers",
                              {{{"key", "Authorization"}, {"value", "Bearer w-1"}, {"secret", true}},
                               {{"key", "X-Team"}, {"value", "7"}}}}}}});
    ASSERT_TRUE(web.is_object());
    const std::string web_id = web.value("id", "");
    // For an http server the command "ignored" comes back as null, and the url loses its
    // surrounding spaces.
    const Ordered web_shown = Shown{web_id,
                                    "Web",
                                    "web",
                                    "http",
                                    nullptr,
                                    Ordered::array(),
                                    Ordered::array(),
                                    "https://tools.example/mcp",
                                    {entry("Authorization", nullptr, true), entry("X-Team", "7", false)}}
                                  .json();
    EXPECT_EQ(web.dump(), web_shown.dump());
    EXPECT_EQ(ipc("mcp_list", {{"workspaceId", ws}}).dump(), Ordered::array({files_shown, web_shown}).dump());
    EXPECT_EQ(ipc("mcp_list", {{"workspaceId", other}}).dump(), "[]");
    EXPECT_EQ(secrets.of(files_id), "TOKEN=t-1");
    // A header's secret is stored under its name with "hdr:" in front, which keeps it apart from
    // an env secret of the same name. X-Team is not secret, so it is absent here.
    EXPECT_EQ(secrets.of(web_id), "hdr:Authorization=Bearer w-1");
    // Creating a server also grants it to the person in its workspace, without a call to
    // mcp_set_scopes.
    EXPECT_EQ(attachments(files_id), "person:" + ws);

    // Inputs refused before anything is written.
    const std::map<std::string, std::string> before = secrets.all();
    // A command of blanks counts as missing. The last name is refused because the server's OAuth
    // record is kept under that very key, and an env secret would overwrite it.
    const std::pair<Ordered, std::string> refused[] = {
        {{{"name", "R"}, {"transport", "http"}, {"url", "ftp://x"}}, "a remote server needs an http(s) URL"},
        {{{"name", "L"}, {"command", " "}}, "a local server needs a command"},
        {{{"name", "L"},
          {"command", "x"},
          {"env", {{{"key", "oauth:credentials"}, {"value", "v"}, {"secret", true}}}}},
         "reserved secret name: oauth:credentials"},
    };
    for (const auto& [input, message] : refused) {
        const Answer answer = tavlin_ipc(program, "mcp_create", {{"workspaceId", ws}, {"input", input}});
        EXPECT_FALSE(answer.ok) << input.dump();
        EXPECT_EQ(answer.value, message) << input.dump();
    }
    // Two are the servers created above, so none of the refused inputs left a row.
    EXPECT_EQ(scalar(R"(select count(*) from mcp_servers)"), "2");
    EXPECT_EQ(secrets.all(), before);

    // Updates of the local server, each against the state the one before left. It was signed in
    // with OAuth, and that stays through all of them.
    secrets.store()->set(files_id, "oauth:credentials", R"({"client_id":"c"})");
    pool.acquire()->exec(R"(update mcp_servers set oauth = true where id = $1)", {db::param(files_id)});
    // Lists are built from vectors: a braced list of one JSON value would copy that value instead.
    const auto local_input = [](const std::vector<Ordered>& env) {
        return Ordered{{"name", "Files"}, {"command", "files-server"}, {"env", env}};
    };
    // A null value leaves the member out altogether. That is a different input from the empty
    // string, and the steps below expect a different result for each.
    const auto secret = [](const std::string& key, const Ordered& value) {
        Ordered out = {{"key", key}, {"secret", true}};
        if (!value.is_null()) out["value"] = value;
        return out;
    };
    // An update to send, and what must hold after it: the env and headers of the answer, and the
    // text that secrets.of gives for the server.
    struct Step {
        const char* what;
        Ordered input;
        std::vector<Ordered> env;
        std::vector<Ordered> headers;
        std::string stored;
    };
    // Each input replaces the whole env list, so PLAIN is gone once the second step leaves it out.
    // The stored secret goes from TOKEN=t-1 to TOKEN= (empty), to none, to RENAMED=r-1, to none,
    // to TOKEN=t-2, and last to the header's secret alone. A key sent as secret without a value is
    // still shown as secret when nothing is stored for it, as in the third step.
    const Step steps[] = {
        {"a secret sent without a value keeps its secret",
         local_input({secret("TOKEN", nullptr), {{"key", "PLAIN"}, {"value", "p"}}}),
         {entry("TOKEN", nullptr, true), entry("PLAIN", "p", false)},
         {},
         "TOKEN=t-1 oauth:credentials={\"client_id\":\"c\"}"},
        {"the empty string is stored",
         local_input({secret("TOKEN", "")}),
         {entry("TOKEN", nullptr, true)},
         {},
         "TOKEN= oauth:credentials={\"client_id\":\"c\"}"},
        {"a key renamed without a value drops the old secret and writes nothing",
         local_input({secret("RENAMED", nullptr)}),
         {entry("RENAMED", nullptr, true)},
         {},
         "oauth:credentials={\"client_id\":\"c\"}"},
        {"a value lands under the new key",
         local_input({secret("RENAMED", "r-1")}),
         {entry("RENAMED", nullptr, true)},
         {},
         "RENAMED=r-1 oauth:credentials={\"client_id\":\"c\"}"},
        {"a secret made plain loses its secret and shows its value",
         local_input({{{"key", "RENAMED"}, {"value", "visible"}}}),
         {entry("RENAMED", "visible", false)},
         {},
         "oauth:credentials={\"client_id\":\"c\"}"},
        {"a secret again",
         local_input({secret("TOKEN", "t-2")}),
         {entry("TOKEN", nullptr, true)},
         {},
         "TOKEN=t-2 oauth:credentials={\"client_id\":\"c\"}"},
        {"a local server made remote loses its env secrets",
         {{"name", "Files online"},
          {"transport", "http"},
          {"url", "https://files.example/mcp"},
          {"env", std::vector<Ordered>{secret("TOKEN", "ignored")}},
          {"headers", std::vector<Ordered>{secret("Authorization", "Bearer f-1")}}},
         {},
         {entry("Authorization", nullptr, true)},
         "hdr:Authorization=Bearer f-1 oauth:credentials={\"client_id\":\"c\"}"},
    };
    for (const Step& step : steps) {
        const Answer answer = tavlin_ipc(program, "mcp_update", {{"id", files_id}, {"input", step.input}});
        // Every step starts from the state the one before left, so after a failed update the later
        // expectations would mean nothing.
        ASSERT_TRUE(answer.ok) << step.what << ": " << answer.value.dump();
        // Built from a vector, an empty list is dumped as [] and a single entry as an array of
        // one.
        EXPECT_EQ(answer.value["env"].dump(), Ordered(step.env).dump()) << step.what;
        EXPECT_EQ(answer.value["headers"].dump(), Ordered(step.headers).dump()) << step.what;
        // The slug stays as it was at creation, even when the last step changes the name to "Files
        // online".
        EXPECT_EQ(answer.value["slug"], "files") << step.what;
        EXPECT_EQ(answer.value["oauth"], true) << step.what;
        EXPECT_EQ(secrets.of(files_id), step.stored) << step.what;
        // The other server's secret is looked at after each step, to catch an update that reaches
        // beyond its own id.
        EXPECT_EQ(secrets.of(web_id), "hdr:Authorization=Bearer w-1") << step.what;
    }
    // The renamed server is still first in the list. Its command and args must be cleared now that
    // it is remote.
    const Ordered online = ipc("mcp_list", {{"workspaceId", ws}})[0];
    EXPECT_EQ(online["name"], "Files online");
    EXPECT_EQ(online["transport"], "http");
    EXPECT_EQ(online["command"], nullptr);
    EXPECT_EQ(online["args"], Ordered::array());
    EXPECT_EQ(online["cwd"], nullptr);
    EXPECT_EQ(online["url"], "https://files.example/mcp");

    // An unknown id, or an input that may not be stored, fails before any write.
    const std::map<std::string, std::string> kept = secrets.all();
    // The second name is reserved for the same reason as the OAuth key: the server now keeps its
    // Authorization header's secret under "hdr:Authorization", where an env secret so named would
    // land.
    const std::pair<Ordered, std::string> failing[] = {
        {{{"id", UNKNOWN_ID}, {"input", local_input({secret("TOKEN", "x")})}},
         std::string("MCP server not found: ") + UNKNOWN_ID},
        {{{"id", files_id}, {"input", local_input({secret("hdr:Authorization", "x")})}},
         "reserved secret name: hdr:Authorization"},
    };
    for (const auto& [args, message] : failing) {
        const Answer answer = tavlin_ipc(program, "mcp_update", args);
        EXPECT_FALSE(answer.ok) << args.dump();
        EXPECT_EQ(answer.value, message) << args.dump();
    }
    EXPECT_EQ(secrets.all(), kept);
    // The row is compared as well as the secrets, since a refused update must leave both alone.
    EXPECT_EQ(ipc("mcp_list", {{"workspaceId", ws}})[0].dump(), online.dump());

    // Grants: a duplicate counts once, another workspace's home project is granted in its own
    // workspace, an id that names no home project adds nothing; an empty list keeps the person's.
    EXPECT_EQ(ipc("mcp_set_scopes",
                  {{"mcpServerId", web_id}, {"homeProjectIds", {mine, mine, theirs, UNKNOWN_ID}}}),
              nullptr);
    // The four ids sent come down to two grants. Ids are generated and no order is promised here,
    // so both lists are sorted before they are compared.
    std::vector<std::string> granted =
        ipc("mcp_scopes", {{"mcpServerId", web_id}}).get<std::vector<std::string>>();
    std::sort(granted.begin(), granted.end());
    std::vector<std::string> expected{mine, theirs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(granted, expected);
    // The server belongs to the first workspace, yet this grant must carry the workspace of the
    // home project.
    EXPECT_EQ(
        scalar(
            R"(select workspace_id::text from capability_attachment where capability_ref = $1 and scope_id = $2)",
            {db::param(web_id), db::param(theirs)}),
        other);
    EXPECT_EQ(ipc("mcp_set_scopes", {{"mcpServerId", web_id}, {"homeProjectIds", Ordered::array()}}),
              nullptr);
    // mcp_scopes names home projects only, so it is empty while the person's grant, checked next,
    // is still there.
    EXPECT_EQ(ipc("mcp_scopes", {{"mcpServerId", web_id}}).dump(), "[]");
    EXPECT_EQ(attachments(web_id), "person:" + ws);
    // Grants one home project again, so that the web server has more than the person's grant when
    // the checks for unchanged grants and for deletion come.
    EXPECT_EQ(
        ipc("mcp_set_scopes", {{"mcpServerId", web_id}, {"homeProjectIds", std::vector<std::string>{mine}}}),
        nullptr);

    // Switching a server off shows in the list.
    EXPECT_EQ(ipc("mcp_set_enabled", {{"id", web_id}, {"enabled", false}}), nullptr);
    const Ordered switched = ipc("mcp_list", {{"workspaceId", ws}});
    EXPECT_EQ(switched[0]["enabled"], true);
    // Position 1 is the web server; the first server must stay switched on.
    EXPECT_EQ(switched[1]["enabled"], false);

    // An id no server has is named as missing, and neither a row, nor a secret, nor an attachment
    // changes: not even an OAuth record or an attachment left under that id.
    secrets.store()->set(UNKNOWN_ID, mcp::OAUTH_CREDENTIALS_KEY, "stray");
    // "returning id" is there for scalar, which reads a value from the first row.
    scalar(
        R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, state)
           values ($1, 'mcp', $2, 'person', 'active') returning id)",
        {db::param(ws), db::param(UNKNOWN_ID)});
    const std::map<std::string, std::string> stored = secrets.all();
    // Casting the whole row to text covers all columns at once, so a change to any of them shows.
    // The order by id keeps the text the same from one query to the next.
    const std::string servers = scalar(R"(select string_agg(t::text, ',' order by id) from mcp_servers t)");
    const std::string attached =
        attachments(files_id) + "|" + attachments(web_id) + "|" + attachments(UNKNOWN_ID);
    // Proves that the stray grant is there; without it the comparisons below could pass with
    // nothing to lose.
    EXPECT_EQ(attachments(UNKNOWN_ID), "person:" + ws);
    const std::pair<std::string, Ordered> unknown[] = {
        {"mcp_set_enabled", {{"id", UNKNOWN_ID}, {"enabled", false}}},
        {"mcp_delete", {{"id", UNKNOWN_ID}}},
    };
    for (const auto& [command, args] : unknown) {
        const Answer answer = tavlin_ipc(program, command, args);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, std::string("MCP server not found: ") + UNKNOWN_ID) << command;
        EXPECT_EQ(secrets.all(), stored) << command;
        EXPECT_EQ(scalar(R"(select string_agg(t::text, ',' order by id) from mcp_servers t)"), servers)
            << command;
        EXPECT_EQ(attachments(files_id) + "|" + attachments(web_id) + "|" + attachments(UNKNOWN_ID), attached)
            << command;
    }
    // The stray secret has to go before the end, where the whole store must be empty and not only
    // the entries of the two servers.
    secrets.store()->remove(UNKNOWN_ID, mcp::OAUTH_CREDENTIALS_KEY);
    scalar(R"(delete from capability_attachment where capability_ref = $1 returning id)",
           {db::param(UNKNOWN_ID)});

    // A session start reads back what the program stored: the header values, by position.
    static const std::string SELECT =
        "select " + std::string(mcp::SELECT_LIST) + " from mcp_servers where workspace_id = $1 order by slug";
    // Ordering by slug puts files before web, which fixes the order of the text built below. There
    // is no filter on enabled, so the web server is read although it was switched off.
    db::Result rows = pool.acquire()->exec(SELECT, {db::param(ws)});
    std::string handed;
    const std::unique_ptr<mcp::SecretStore> store = secrets.store();
    for (int row = 0; row < rows.rows(); ++row) {
        const std::optional<mcp::McpServerSpec> spec =
            mcp::row_to_spec(*store, mcp::McpRow::from_result(rows, row));
        // Checked before the dereference in the next statement; a row that gives no spec ends the
        // run.
        ASSERT_TRUE(spec);
        for (const auto& [name, value] : mcp::child_env(*spec)) handed += name + "=" + value + "; ";
    }
    // Each name holds the slug in capitals and the header's position. For web, position 0 is the
    // secret Authorization, filled in from the store, and position 1 is the plain X-Team, so both
    // kinds are handed over.
    EXPECT_EQ(handed, "MCP_HDR_FILES_0=Bearer f-1; MCP_HDR_WEB_0=Bearer w-1; MCP_HDR_WEB_1=7; ");

    // Deleting leaves no secret, no OAuth record, no row and no attachment of the server.
    EXPECT_EQ(ipc("mcp_delete", {{"id", files_id}}), nullptr);
    EXPECT_EQ(ipc("mcp_delete", {{"id", web_id}}), nullptr);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the map's type.
    EXPECT_EQ(secrets.all(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(scalar(R"(select count(*) from mcp_servers)"), "0");
    EXPECT_EQ(attachments(files_id) + attachments(web_id), "");
    EXPECT_EQ(ipc("mcp_list", {{"workspaceId", ws}}).dump(), "[]");
}

TEST(RegistryProgram, KeepsTheServersSecretsInTheDevelopmentFile) {
    const std::string url = test::fresh_database_url("mcp_program_file");
    // The test's own connections to the database the program uses, for rows that no command here
    // creates and for looking at the results directly.
    db::Pool pool = db::connect(url);
    // The store setting picks the development file. The session bus address is given as nullopt,
    // which leaves the program without one.
    test::Program program({.env = {{"DATABASE_URL", url},
                                   {"PELKO_UNSAFE_ENV", "1"},
                                   {"PELKO_SESSION_STORE", "file"},
                                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}});
    // Commands may only be sent once the program is ready; if it doesn't get there, its error
    // output is the message.
    ASSERT_TRUE(program.wait_ready()) << program.err();
    FileSecrets secrets(program.home() / ".pelko" / "dev-mcp-secrets.json");
    run_registry(program, secrets, pool);
}

void run_against_the_keyring() {
    // One temporary directory stands in for the home, data and runtime directories. The variables
    // are set before the daemon and the program start, so that both take them over.
    const fs::path dir = test::temp_dir("mcp-keyring");
    test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
    test::ScopedEnv home("HOME", dir.c_str());
    ASSERT_TRUE(test::serve_secret_service(dir)) << "the keyring daemon did not claim the Secret Service";

    const std::string url = test::fresh_database_url("mcp_program_keyring");
    db::Pool pool = db::connect(url);
    // The open gate lets the program use the test's database; with no store setting its secrets go
    // to the Secret Service.
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"PELKO_SESSION_STORE", std::nullopt}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // Needs no path: secret-tool and the program's own store both reach the Secret Service over
    // the session bus this process runs under.
    KeyringSecrets secrets;
    run_registry(program, secrets, pool);
}

TEST(RegistryProgram, KeepsTheServersSecretsInTheSecretService) {
    // The first run finds no mark and only starts the second, under a bus of its own. The second
    // finds it, does the work and returns, which also keeps it from starting yet another run.
    if (std::getenv(KEYRING_MARK) != nullptr) {
        run_against_the_keyring();
        return;
    }
    test::rerun_under_secret_service(KEYRING_MARK);
}

}  // namespace
}  // namespace pelko
