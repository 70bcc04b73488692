/*
 * Tests the parts of the tool server code that need no database: making slugs, shaping and
 * validating input, masking stored entries, and the secrets file. The first two tests compare
 * plain values going in and out. The last one works on a real file, because its permissions and
 * its exact bytes are what matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp/mcp.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::mcp {
namespace {

namespace fs = std::filesystem;

TEST(ToolServerRecords, SlugsAndValidation) {
    // Runs of other characters become one underscore, and none remain at the ends. The two bytes
    // of "é" count as such characters, which leaves "caf". When nothing is left, the slug is
    // "server".
    const std::pair<std::string, std::string> slugs[] = {{"My Server", "my_server"},
                                                         {"  GitHub -- MCP (beta) ", "github_mcp_beta"},
                                                         {"Café", "caf"},
                                                         {"___", "server"},
                                                         {"", "server"}};
    for (const auto& [name, slug] : slugs) EXPECT_EQ(slugify(name), slug) << name;

    // Folds success and failure into one string: type, command or else URL, working directory and
    // number of env entries, or the error's message.
    const auto outcome = [](McpServerInput input) {
        try {
            const ShapedInput shaped = shape_input(input);
            return shaped.type + " " + shaped.command.value_or(shaped.url.value_or("-")) + " " +
                   shaped.cwd.value_or("-") + " " + std::to_string(shaped.env.size());
        } catch (const Error& e) {
            return e.message();
        }
    };
    // Filled with local settings on purpose. The result shows the URL instead of "cmd", no
    // directory and 0 entries, so shaping drops what a remote server has no use for and trims the
    // URL.
    McpServerInput remote{"r",  Transport::Http,         "cmd", {"a"}, {{"K", "v", true}},
                          "/w", "  https://x.example  ", {}};
    EXPECT_EQ(outcome(remote), "remote_http https://x.example - 0");
    // The scheme is matched by case, so capitals are refused.
    remote.url = "HTTPS://x";
    EXPECT_EQ(outcome(remote), "a remote server needs an http(s) URL");
    remote.url = "ftp://x";
    EXPECT_EQ(outcome(remote), "a remote server needs an http(s) URL");
    remote.url = std::nullopt;
    EXPECT_EQ(outcome(remote), "a remote server needs an http(s) URL");
    // Nothing after the scheme is checked.
    remote.url = "https://";
    EXPECT_EQ(outcome(remote), "remote_http https:// - 0");
    // The command is trimmed, and a directory of blanks counts as none.
    McpServerInput local{"l", Transport::Stdio, " run ", {}, {{"TOKEN", "t", true}}, "   ", std::nullopt, {}};
    EXPECT_EQ(outcome(local), "local_stdio run - 1");
    local.command = "  ";
    EXPECT_EQ(outcome(local), "a local server needs a command");
    local.command = "run";
    // Header secrets and OAuth credentials share the store with env secrets under these names, so
    // a secret variable with such a name would land on the same key.
    for (const std::string reserved : {"hdr:Authorization", "oauth:credentials"}) {
        local.env = {{reserved, "x", true}};
        EXPECT_EQ(outcome(local), "reserved secret name: " + reserved);
    }
    // A plain entry never reaches the secret store, so the same prefix is allowed here.
    local.env = {{"hdr:plain", "x", false}};
    EXPECT_EQ(outcome(local), "local_stdio run - 1");
}

TEST(ToolServerRecords, MaskingHidesEverySecretValueAndKeepsTheOrder) {
    // A secret entry never has a value in the row, but one that did would still not be shown.
    const std::vector<StoredEnv> stored = {{"TOKEN", true, std::nullopt},
                                           {"LEAKED", true, "x"},
                                           {"MODE", false, "fast"},
                                           {"NONE", false, std::nullopt}};
    // The ordered variant keeps fields as inserted, which allows a comparison as text.
    json::OrderedJson shown = json::OrderedJson::array();
    for (const EnvVarView& view : mask(stored)) shown.push_back(view.to_json());
    EXPECT_EQ(shown.dump(),
              R"([{"key":"TOKEN","value":null,"secret":true},{"key":"LEAKED","value":null,"secret":true},)"
              R"({"key":"MODE","value":"fast","secret":false},{"key":"NONE","value":null,"secret":false}])");
}

TEST(ToolServerSecrets, TheFileIsOwnerOnlyAndOneThatDoesNotParseIsNeverOverwritten) {
    const fs::path home = test::temp_dir("mcp-secrets");
    FileSecretStore store(home / ".pelko" / "dev-mcp-secrets.json");
    // Neither reading nor removing needs the file to exist.
    EXPECT_EQ(store.get("id", "KEY"), std::nullopt);
    store.remove("id", "KEY");
    store.set("id", "KEY", "v");
    store.set("id", "hdr:KEY", "h");
    EXPECT_EQ(store.get("id", "KEY"), "v");
    EXPECT_EQ(store.get("id", "hdr:KEY"), "h");
    struct stat file {
    }, folder{};
    // The mode checks below mean nothing if stat failed, hence ASSERT.
    ASSERT_EQ(::stat(store.path().c_str(), &file), 0);
    ASSERT_EQ(::stat(store.path().parent_path().c_str(), &folder), 0);
    // The mask cuts off the file type bits that st_mode also holds.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    test::write_file(store.path(), "{\"id:KEY\": \"v\", oops");
    // Reading a broken file gives no value, but both kinds of write must fail, since rewriting it
    // would lose whatever it still holds.
    EXPECT_EQ(store.get("id", "KEY"), std::nullopt);
    EXPECT_NE(test::error_message([&] { store.set("id", "NEW", "x"); }), "<no error>");
    EXPECT_NE(test::error_message([&] { store.remove("id", "KEY"); }), "<no error>");
    EXPECT_EQ(test::read_file(store.path()), "{\"id:KEY\": \"v\", oops");
}

}  // namespace
}  // namespace pelko::mcp
