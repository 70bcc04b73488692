#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Program;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

// The events that `tavlin ipc --events` printed, one JSON message a line.
std::vector<json> printed_events(const fs::path& file) {
    std::vector<json> events;
    std::istringstream lines(test::read_file(file));
    for (std::string line; std::getline(lines, line);) {
        json message = json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("event")) events.push_back(std::move(message));
    }
    return events;
}

// The names of the printed events about one path as it was sent, in order.
std::vector<std::string> events_about(const fs::path& file, const std::string& rel_path) {
    std::vector<std::string> names;
    for (const json& message : printed_events(file)) {
        if (message["payload"].is_object() && message["payload"].value("rel_path", "") == rel_path)
            names.push_back(message["event"]);
    }
    return names;
}

// The real headless program signed in against the fakes, driven by `tavlin ipc` as a script would.
class DocsProgram : public ::testing::Test {
protected:
    // One `tavlin ipc` run: the answer it printed, or its message.
    test::IpcAnswer tavlin_ipc(Program& program, const std::string& command, const json& args) {
        test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
        if (finished.exit_code != 0) {
            std::string message = finished.err;
            if (message.ends_with('\n')) message.pop_back();
            return {false, message};
        }
        return {true, json::parse(finished.out)};
    }

    test::FakeIdentity identity;
    test::FakeCloud cloud;
};

TEST_F(DocsProgram, ADocumentIsCreatedSavedUnderANewTitleReadAndItsDeletionAnnounced) {
    identity.set_exchange_org("org_docs");
    cloud.set_orgs({"org_docs"});
    cloud.set_org_name("Docs");
    Program program(test::shell_options(identity, cloud, {{"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    test::IpcAnswer organizations = tavlin_ipc(program, "list_organizations", json::object());
    ASSERT_TRUE(organizations.ok && organizations.value.size() == 1) << organizations.value.dump();

    test::IpcAnswer context =
        tavlin_ipc(program, "ensure_wiki_context", {{"organizationId", organizations.value[0]["id"]}});
    ASSERT_TRUE(context.ok) << context.value.dump();
    const json project = context.value["project_id"];
    test::IpcAnswer root_answer = tavlin_ipc(program, "project_root", {{"projectId", project}});
    ASSERT_TRUE(root_answer.ok) << root_answer.value.dump();
    const fs::path root = root_answer.value.get<std::string>();

    test::IpcAnswer created =
        tavlin_ipc(program, "create_doc", {{"projectId", project}, {"dirRel", ""}, {"title", "Alpha"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    EXPECT_EQ(created.value["rel_path"], "alpha.md");
    test::IpcAnswer saved = tavlin_ipc(program, "write_doc",
                                       {{"projectId", project},
                                        {"relPath", "alpha.md"},
                                        {"title", "Gamma Ray"},
                                        {"body", "Hello"},
                                        {"propData", {{"rating", 5}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value["rel_path"], "gamma-ray.md");
    EXPECT_EQ(saved.value["doc_id"], created.value["doc_id"]);

    test::IpcAnswer read =
        tavlin_ipc(program, "read_doc", {{"projectId", project}, {"relPath", "gamma-ray.md"}});
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value["title"], "Gamma Ray");
    EXPECT_EQ(read.value["body"], "Hello");
    EXPECT_EQ(read.value["prop_data"], json({{"rating", 5}}));

    auto [status, log] = test::run_git({"-C", root.string(), "log", "--format=%s"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("pelko: move alpha.md -> gamma-ray.md\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pelko: update alpha.md\n"), std::string::npos) << log;

    // The events client is listening once a probe's deletion reaches it.
    const fs::path printed = test::temp_dir("docs_events") / "events.jsonl";
    test::EventsClient events(program.environment(), printed);
    bool listening = false;
    for (int probe = 0; probe < 120 && !listening; ++probe) {
        const std::string rel = "probe-" + std::to_string(probe) + ".md";
        tavlin_ipc(program, "read_doc", {{"projectId", project}, {"relPath", rel}});
        listening =
            test::eventually([&] { return !events_about(printed, rel).empty(); }, std::chrono::seconds(1));
    }
    ASSERT_TRUE(listening);

    fs::remove(root / "gamma-ray.md");
    test::IpcAnswer gone =
        tavlin_ipc(program, "read_doc", {{"projectId", project}, {"relPath", "/gamma-ray.md"}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "pelko:doc-deleted");
    // The path comes back as it was sent, so these are the answer's own events.
    EXPECT_TRUE(
        test::eventually([&] { return events_about(printed, "/gamma-ray.md").size() >= 2; }, DEADLINE));
    EXPECT_EQ(events_about(printed, "/gamma-ray.md"),
              (std::vector<std::string>{"file-changed", "doc-deleted"}));
    EXPECT_TRUE(test::eventually(
        [&] {
            auto [code, out] = test::run_git({"-C", root.string(), "log", "-1", "--format=%s"});
            return code == 0 && out == "pelko: delete gamma-ray.md\n";
        },
        DEADLINE));
}

}  // namespace
}  // namespace pelko
