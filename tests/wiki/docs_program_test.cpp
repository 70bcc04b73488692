#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "util/unique_fd.hpp"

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
    // One `tavlin ipc` run: the answer it printed, or its message. A run still going after
    // `timeout` is killed and answers what it wrote to standard error.
    test::IpcAnswer tavlin_ipc(Program& program, const std::string& command, const json& args,
                               std::chrono::seconds timeout = std::chrono::seconds(120)) {
        test::Finished finished =
            test::run_tavlin({"ipc", command, args.dump()}, program.environment(), timeout);
        if (finished.exit_code != 0) {
            std::string message = finished.err;
            if (message.ends_with('\n')) message.pop_back();
            return {false, message};
        }
        return {true, json::parse(finished.out)};
    }

    // One `tavlin ipc` run whose message fails the test.
    json ipc(Program& program, const std::string& command, const json& args) {
        test::IpcAnswer answer = tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.ok ? answer.value : json();
    }

    // The program's options for an account whose one organisation is `org`.
    Program::Options options(const std::string& org) {
        identity.set_exchange_org(org);
        cloud.set_orgs({org});
        cloud.set_org_name("Docs");
        return test::shell_options(identity, cloud, {{"PELKO_SESSION_STORE", "file"}});
    }

    // Signs the started program in and opens its personal wiki: the context answer, or null.
    json open_wiki(Program& program) {
        EXPECT_TRUE(program.wait_ready()) << program.err();
        test::IpcAnswer login = test::sign_in(program, identity);
        EXPECT_TRUE(login.ok) << login.value.dump() << program.err();
        const json organizations = ipc(program, "list_organizations", json::object());
        EXPECT_EQ(organizations.size(), 1u) << organizations.dump();
        if (!login.ok || organizations.size() != 1) return json();
        return ipc(program, "ensure_wiki_context", {{"organizationId", organizations[0]["id"]}});
    }

    test::FakeIdentity identity;
    test::FakeCloud cloud;
};

// Commit subjects of the repository, newest first.
std::vector<std::string> subjects(const fs::path& root) {
    auto [status, out] = test::run_git({"-C", root.string(), "log", "--format=%s"});
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string tracked(const fs::path& root) { return test::run_git({"-C", root.string(), "ls-files"}).second; }

TEST_F(DocsProgram, ADocumentIsCreatedSavedUnderANewTitleReadAndItsDeletionAnnounced) {
    Program program(options("org_docs"));
    const json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const json project = context["project_id"];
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

TEST_F(DocsProgram, EditsAreBrowsedRestoredUndeletedRenamedAndMovedToAnotherProject) {
    Program program(options("org_hist"));
    const json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const std::string project = context["project_id"];
    const fs::path root = ipc(program, "project_root", {{"projectId", project}}).get<std::string>();
    const auto with = [&](json extra) {
        extra["projectId"] = project;
        return extra;
    };

    // Three edits: the creation and two saves.
    const json created = ipc(program, "create_doc", with({{"dirRel", ""}, {"title", "Alpha"}}));
    ASSERT_EQ(created["rel_path"], "alpha.md");
    const std::string first_text = test::read_file(root / "alpha.md");
    for (const char* body : {"First draft.", "Second draft."}) {
        const json saved =
            ipc(program, "write_doc", with({{"relPath", "alpha.md"}, {"title", "Alpha"}, {"body", body}}));
        ASSERT_EQ(saved["rel_path"], "alpha.md") << saved.dump();
    }
    const json history = ipc(program, "file_history", with({{"relPath", "alpha.md"}}));
    ASSERT_EQ(history.size(), 3u) << history.dump();
    for (const json& entry : history) {
        EXPECT_EQ(entry["message"], "pelko: update alpha.md");
        EXPECT_EQ(entry["short_sha"], entry["sha"].get<std::string>().substr(0, 7));
    }
    const std::string first_sha = history[2]["sha"];
    EXPECT_EQ(ipc(program, "file_content_at", with({{"relPath", "alpha.md"}, {"sha", first_sha}})),
              first_text);
    EXPECT_EQ(ipc(program, "doc_last_editor", with({{"relPath", "alpha.md"}}))["sha"], history[0]["sha"]);

    // Restoring the first version puts its exact bytes back as the newest entry.
    EXPECT_TRUE(ipc(program, "file_restore", with({{"relPath", "alpha.md"}, {"sha", first_sha}})).is_null());
    EXPECT_EQ(test::read_file(root / "alpha.md"), first_text);
    const json restored = ipc(program, "file_history", with({{"relPath", "alpha.md"}}));
    ASSERT_EQ(restored.size(), 4u) << restored.dump();
    EXPECT_EQ(restored[1]["sha"], history[0]["sha"]);

    // A deleted document is listed once and comes back from its restore commit.
    EXPECT_TRUE(ipc(program, "delete_doc", with({{"relPath", "alpha.md"}})).is_null());
    ASSERT_FALSE(fs::exists(root / "alpha.md"));
    const json deleted = ipc(program, "list_deleted_docs", with(json::object()));
    ASSERT_EQ(deleted.size(), 1u) << deleted.dump();
    EXPECT_EQ(deleted[0]["rel_path"], "alpha.md");
    EXPECT_EQ(deleted[0]["title"], "Alpha");
    EXPECT_EQ(deleted[0]["doc_id"], created["doc_id"]);
    EXPECT_EQ(deleted[0]["restore_sha"], restored[0]["sha"]);
    ipc(program, "file_restore", with({{"relPath", "alpha.md"}, {"sha", deleted[0]["restore_sha"]}}));
    EXPECT_EQ(test::read_file(root / "alpha.md"), first_text);
    EXPECT_EQ(ipc(program, "list_deleted_docs", with(json::object())), json::array());
    EXPECT_NE(tracked(root).find("alpha.md\n"), std::string::npos);

    // A folder rename is one commit and the document answers under its new path.
    const json inner = ipc(program, "create_doc", with({{"dirRel", "old"}, {"title", "Inner"}}));
    ASSERT_EQ(inner["rel_path"], "old/inner.md");
    EXPECT_TRUE(ipc(program, "rename_folder", with({{"fromDir", "old"}, {"toDir", "new"}})).is_null());
    EXPECT_EQ(subjects(root).front(), "pelko: rename dir old -> new");
    EXPECT_FALSE(fs::exists(root / "old"));
    EXPECT_EQ(ipc(program, "read_doc", with({{"relPath", "new/inner.md"}}))["doc_id"], inner["doc_id"]);
    const std::string files = tracked(root);
    EXPECT_NE(files.find("new/inner.md\n"), std::string::npos) << files;
    EXPECT_EQ(files.find("old/"), std::string::npos) << files;

    // A document moved to another project is committed there and its deletion here.
    const json second =
        ipc(program, "create_project",
            {{"workspaceId", context["workspace_id"]}, {"name", "Second"}, {"slug", "second"}});
    const std::string second_id = second["id"];
    const fs::path second_root = ipc(program, "project_root", {{"projectId", second_id}}).get<std::string>();
    const json moved = ipc(program, "move_to_space",
                           {{"fromProjectId", project}, {"relPath", "alpha.md"}, {"toProjectId", second_id}});
    EXPECT_EQ(moved, json({{"project_id", second_id}, {"rel_path", "alpha.md"}}));
    EXPECT_FALSE(fs::exists(root / "alpha.md"));
    EXPECT_EQ(test::read_file(second_root / "alpha.md"), first_text);
    EXPECT_EQ(subjects(root).front(), "pelko: delete alpha.md");
    EXPECT_EQ(tracked(root).find("alpha.md\n"), std::string::npos);
    EXPECT_NE(tracked(second_root).find("alpha.md\n"), std::string::npos);
    EXPECT_TRUE(test::eventually(
        [&] {
            const json docs = ipc(program, "list_docs", {{"projectId", second_id}});
            return docs.size() == 1 && docs[0]["rel_path"] == "alpha.md";
        },
        DEADLINE));
}

// The number of descriptors the process holds now.
std::size_t descriptors_of(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

// A peer of the program's socket that says nothing.
UniqueFd idle_peer(const fs::path& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

// What the program wrote to its log file (below the state folder of its private home).
std::string log_of(const Program& program) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(program.home() / "s", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == "tavlin.log") return test::read_file(it->path());
    }
    return "";
}

std::size_t lines_with(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
}

// Under a real descriptor limit, with the socket's idle peers holding every descriptor left, an
// outside editor's save of a document meets "Too many open files" at every try of the watcher and
// at the sweep after them. It is not dropped: once the peers are gone it is committed and indexed
// with no client asking, and the listener told of the shortage in a line per interval rather than
// one per refused peer.
TEST_F(DocsProgram, ASaveThatRanOutOfDescriptorsIsCommittedOnceTheyAreFree) {
    Program program(options("org_descriptors"));
    const json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const json project = context["project_id"];
    const fs::path root = ipc(program, "project_root", {{"projectId", project}}).get<std::string>();
    ASSERT_TRUE(
        tavlin_ipc(program, "create_doc", {{"projectId", project}, {"dirRel", ""}, {"title", "Crowd"}}).ok);
    const std::string saved = test::read_file(root / "crowd.md") + "\nCrowded out of descriptors.\n";

    // This process holds the idle peers' ends.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    const auto started = std::chrono::steady_clock::now();
    // As `ulimit -n` would have set it: a little above what the program holds now.
    const rlim_t cap = descriptors_of(program.pid()) + 48;
    const rlimit limit{cap, cap};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(idle_peer(program.socket_path()));
    ASSERT_TRUE(test::eventually([&] { return descriptors_of(program.pid()) + 1 >= cap; }, DEADLINE));

    test::write_file(root / "crowd.md", saved);
    const std::string left = "left for the catch-up sweep";
    ASSERT_TRUE(test::eventually([&] { return program.err().find(left) != std::string::npos; }, DEADLINE))
        << program.err();
    // The sweep that follows meets the shortage and is tried again later, unless a descriptor the
    // program held when the limit was set came free in between (a busy machine makes that likely):
    // then it lands at once. Either way it has run before the descriptors are given back.
    const auto committed = [&] {
        return test::run_git({"-C", root.string(), "show", "HEAD:crowd.md"}).second == saved;
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string err = program.err();
            return err.find("reconcile: ", err.find(left)) != std::string::npos || committed();
        },
        DEADLINE))
        << program.err();

    idle.clear();
    EXPECT_TRUE(test::eventually(committed, DEADLINE)) << program.err();
    EXPECT_TRUE(test::eventually(
        [&] {
            test::IpcAnswer found =
                program.ipc("search_doc_bodies", {{"projectId", project}, {"query", "descriptors"}});
            return found.ok && found.value == json::array({"crowd.md"});
        },
        DEADLINE));

    const std::string err = log_of(program);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::size_t reports = lines_with(err, "out of file descriptors");
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, static_cast<std::size_t>(seconds.count() / 10 + 1)) << err;
}

TEST_F(DocsProgram, ANulInAFolderNameOrATitleIsRefusedAtOnceAndChangesNothing) {
    Program program(options("org_nul"));
    const json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const std::string project = context["project_id"];
    const fs::path root = ipc(program, "project_root", {{"projectId", project}}).get<std::string>();
    const json created =
        ipc(program, "create_doc", {{"projectId", project}, {"dirRel", ""}, {"title", "Alpha"}});
    ASSERT_EQ(created["rel_path"], "alpha.md");
    const std::string text = test::read_file(root / "alpha.md");
    const std::vector<std::string> history = subjects(root);
    const std::string files = tracked(root);

    using namespace std::string_literals;
    // Generous bounds: a refusal is immediate, only the fault of an endless name search waits.
    constexpr std::chrono::seconds ANSWER{20};
    const struct {
        const char* command;
        json args;
        std::string message;
    } cases[] = {
        {"create_doc", {{"dirRel", "x\0y"s}, {"title", "T"}}, "invalid path: \"x\\0y\""},
        {"create_doc", {{"dirRel", ""}, {"title", "T\0"s}}, "invalid title: \"T\\0\""},
        {"rename_doc", {{"relPath", "alpha.md"}, {"newTitle", "x\0"s}}, "invalid title: \"x\\0\""},
        {"write_doc", {{"relPath", "alpha.md"}, {"title", "x\0"s}, {"body", "B"}}, "invalid title: \"x\\0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        json args = c.args;
        args["projectId"] = project;
        const test::IpcAnswer answer = tavlin_ipc(program, c.command, args, ANSWER);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.message);
    }

    EXPECT_EQ(test::read_file(root / "alpha.md"), text);
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(subjects(root), history);
    EXPECT_EQ(tracked(root), files);
    const json read = ipc(program, "read_doc", {{"projectId", project}, {"relPath", "alpha.md"}});
    EXPECT_EQ(read["title"], "Alpha");
}

}  // namespace
}  // namespace pelko
