#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_blob_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/program_events.hpp"
#include "support/sign_in.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Program;

// One machine: the real program with its own home and database, signed in to the shared
// account, with its opened workspace.
struct Machine {
    std::unique_ptr<Program> program;
    std::string workspace_id;
    std::string personal_id;

    // `tavlin ipc COMMAND JSON`, as a script would run it: the printed answer or the message;
    // the printed text is kept in `printed`.
    test::IpcAnswer client(const std::string& command, const Json& args) {
        test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program->environment());
        printed = finished.out;
        if (finished.exit_code != 0) return {false, finished.err};
        return {true, Json::parse(finished.out)};
    }
    std::string printed;
    fs::path root_of(const std::string& project_id) const {
        test::IpcAnswer root = program->ipc("project_root", {{"projectId", project_id}});
        EXPECT_TRUE(root.ok) << root.value.dump();
        return root.ok ? fs::path(root.value.get<std::string>()) : fs::path();
    }
};

bool committed(const fs::path& root, const std::string& rel_path) {
    return test::run_git({"-C", root.string(), "cat-file", "-e", "HEAD:" + rel_path}).first == 0;
}

class SpacesProgram : public ::testing::Test {
protected:
    void SetUp() override {
        identity.set_exchange_org("org_spaces");
        cloud.set_orgs({"org_spaces"});
        cloud.set_org_name("Spaces");
        feed.emplace(cloud.http());
        store.emplace(cloud);
    }

    // A debounce of an hour: each cycle here is one the test asks for, so it decides their order.
    void start(Machine& machine, const std::string& name) {
        Program::Options options =
            test::shell_options(identity, cloud,
                                {{"PELKO_SESSION_STORE", "file"},
                                 {"DATABASE_URL", test::fresh_database_url("spaces_program_" + name)},
                                 {"PELKO_SYNC_DEBOUNCE_MS", "3600000"}});
        machine.program = std::make_unique<Program>(options);
        ASSERT_TRUE(machine.program->wait_ready()) << machine.program->err();
        test::IpcAnswer login = test::sign_in(*machine.program, identity);
        ASSERT_TRUE(login.ok) << login.value.dump() << machine.program->err();
        test::IpcAnswer organizations = machine.program->ipc("list_organizations");
        ASSERT_TRUE(organizations.ok && organizations.value.size() == 1) << organizations.value.dump();
        test::IpcAnswer context =
            machine.client("ensure_wiki_context", {{"organizationId", organizations.value[0]["id"]}});
        ASSERT_TRUE(context.ok) << context.value.dump();
        machine.workspace_id = context.value["workspace_id"];
        machine.personal_id = context.value["project_id"];
    }

    test::IpcAnswer reconcile(Machine& machine) {
        return machine.client("reconcile_spaces", {{"workspaceId", machine.workspace_id},
                                                   {"wikiProjectId", machine.personal_id}});
    }

    static bool synced(test::ProgramEvents& events, const std::string& project_id, std::size_t times = 1) {
        return events.wait_until(
            "sync-state",
            [&](const std::vector<Json>& payloads) {
                std::size_t seen = 0;
                for (const Json& payload : payloads) {
                    if (payload["project_id"] == project_id && payload["state"] == "synced") ++seen;
                }
                return seen >= times;
            },
            120s);
    }

    std::string remote_has(const std::string& id, const std::string& rel_path) {
        return test::run_git({"--git-dir", cloud.git().repo_path(id).string(), "show", "master:" + rel_path})
            .second;
    }

    test::FakeIdentity identity;
    test::FakeCloud cloud;
    std::optional<test::RepoEventFeed> feed;
    std::optional<test::FakeBlobStore> store;
};

TEST_F(SpacesProgram, TheGeneralSpaceIsMirroredOnASecondMachineAndEditsTravelBothWays) {
    Machine a, b;
    start(a, "a");
    test::ProgramEvents a_events(*a.program);

    // A's reconcile adopts its wiki as the Personal space and makes the General one.
    test::IpcAnswer listed = reconcile(a);
    ASSERT_TRUE(listed.ok) << listed.value.dump() << a.program->err();
    ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
    EXPECT_NE(a.printed.find(R"({"project_id":")" + a.personal_id +
                             R"(","kind":"personal","name":"Personal","team_id":null})"),
              std::string::npos)
        << a.printed;
    const Json general = listed.value[1];
    EXPECT_EQ(general["kind"], "general");
    const std::string general_id = general["project_id"];

    const fs::path a_root = a.root_of(general_id);
    const std::string big(6 * 1024 * 1024, 'g');
    test::write_file(a_root / "hello.md", "# Hello from A\n");
    test::write_file(a_root / "big.bin", big);
    ASSERT_TRUE(
        test::eventually([&] { return committed(a_root, "hello.md") && committed(a_root, "big.bin"); }, 60s));
    ASSERT_TRUE(a.program->ipc("sync_now", {{"projectId", general_id}}).ok);
    ASSERT_TRUE(synced(a_events, general_id)) << a.program->err();
    // The event may be that of a cycle the first commit started before big.bin was committed: the
    // remote is polled until the cycle that carries both has pushed.
    EXPECT_TRUE(test::eventually(
        [&] {
            return remote_has(general_id, "hello.md") == "# Hello from A\n" &&
                   remote_has(general_id, "big.bin").rfind("tavlin-blob v1", 0) == 0;
        },
        60s))
        << a.program->err();

    // B signs in to the same account: its reconcile mirrors General under the same id, and the
    // first sync brings both files before the answer.
    start(b, "b");
    test::ProgramEvents b_events(*b.program);
    test::IpcAnswer mirrored = reconcile(b);
    ASSERT_TRUE(mirrored.ok) << mirrored.value.dump() << b.program->err();
    EXPECT_EQ(mirrored.value, listed.value);
    const fs::path b_root = b.root_of(general_id);
    EXPECT_EQ(b_root.filename(), a_root.filename());
    EXPECT_EQ(test::read_file(b_root / "hello.md"), "# Hello from A\n");
    EXPECT_TRUE(test::eventually([&] { return test::read_file(b_root / "big.bin") == big; }, 60s));

    std::vector<Json> general_progress;
    for (const Json& payload : b_events.payloads("reconcile://progress")) {
        if (payload["projectId"] == general_id) general_progress.push_back(payload);
    }
    ASSERT_EQ(general_progress.size(), 2u);
    EXPECT_EQ(general_progress[0]["state"], "running");
    EXPECT_EQ(general_progress[1]["state"], "done");
    EXPECT_EQ(general_progress[1]["essential"], true);
    EXPECT_TRUE(b_events.payloads("reconcile://done").empty()) << "no background Spaces, no end event";

    // An edit on B goes out through its scheduler and reaches A through the repository event.
    test::write_file(b_root / "from-b.md", "written on B\n");
    ASSERT_TRUE(test::eventually([&] { return committed(b_root, "from-b.md"); }, 60s));
    ASSERT_TRUE(b.program->ipc("sync_now", {{"projectId", general_id}}).ok);
    ASSERT_TRUE(synced(b_events, general_id)) << b.program->err();
    ASSERT_EQ(remote_has(general_id, "from-b.md"), "written on B\n");
    feed->announce(general_id);
    EXPECT_TRUE(
        test::eventually([&] { return test::read_file(a_root / "from-b.md") == "written on B\n"; }, 60s))
        << a.program->err();
}

}  // namespace
}  // namespace pelko
