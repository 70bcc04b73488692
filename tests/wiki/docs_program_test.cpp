#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/wiki.hpp"
#include "platform/process.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine_script.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

namespace pelko {
namespace docs_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Program;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

// The events that `tavlin ipc --events` printed, one JSON message a line.
std::vector<Json> printed_events(const fs::path& file) {
    std::vector<Json> events;
    std::istringstream lines(test::read_file(file));
    for (std::string line; std::getline(lines, line);) {
        Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("event")) events.push_back(std::move(message));
    }
    return events;
}

// The names of the printed events about one path as it was sent, in order.
std::vector<std::string> events_about(const fs::path& file, const std::string& rel_path) {
    std::vector<std::string> names;
    for (const Json& message : printed_events(file)) {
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
    test::IpcAnswer tavlin_ipc(Program& program, const std::string& command, const Json& args,
                               std::chrono::seconds timeout = std::chrono::seconds(120)) {
        test::Finished finished =
            test::run_tavlin({"ipc", command, args.dump()}, program.environment(), timeout);
        if (finished.exit_code != 0) {
            std::string message = finished.err;
            if (message.ends_with('\n')) message.pop_back();
            return {false, message};
        }
        return {true, Json::parse(finished.out)};
    }

    // One `tavlin ipc` run whose message fails the test.
    Json ipc(Program& program, const std::string& command, const Json& args) {
        test::IpcAnswer answer = tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.ok ? answer.value : Json();
    }

    // The program's options for an account whose one organisation is `org`.
    Program::Options options(const std::string& org) {
        identity.set_exchange_org(org);
        cloud.set_orgs({org});
        cloud.set_org_name("Docs");
        return test::shell_options(identity, cloud, {{"PELKO_SESSION_STORE", "file"}});
    }

    // Signs the started program in and opens its personal wiki: the context answer, or null.
    Json open_wiki(Program& program) {
        EXPECT_TRUE(program.wait_ready()) << program.err();
        test::IpcAnswer login = test::sign_in(program, identity);
        EXPECT_TRUE(login.ok) << login.value.dump() << program.err();
        const Json organizations = ipc(program, "list_organizations", Json::object());
        EXPECT_EQ(organizations.size(), 1u) << organizations.dump();
        if (!login.ok || organizations.size() != 1) return Json();
        return ipc(program, "ensure_wiki_context", {{"organizationId", organizations[0]["id"]}});
    }

    test::FakeIdentity identity;
    test::FakeCloud cloud;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Commit subjects of the repository, newest first.
std::vector<std::string> subjects(const fs::path& root) {
    auto [status, out] = test::run_git({"-C", root.string(), "log", "--format=%s"});
    EXPECT_EQ(status, 0);
    return lines_of(out);
}

std::string tracked(const fs::path& root) { return test::run_git({"-C", root.string(), "ls-files"}).second; }

TEST_F(DocsProgram, ADocumentIsCreatedSavedUnderANewTitleReadAndItsDeletionAnnounced) {
    Program program(options("org_docs"));
    const Json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const Json project = context["project_id"];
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
    EXPECT_EQ(read.value["prop_data"], Json({{"rating", 5}}));

    // A document that is not there is named in the answer.
    const std::pair<const char*, Json> missing[] = {
        {"change_doc_type", {{"typeSlug", "meeting"}}},
        {"set_doc_appearance", {{"icon", "star"}}},
        {"file_info", Json::object()},
    };
    for (auto [command, args] : missing) {
        args["projectId"] = project;
        args["relPath"] = "gone.md";
        test::IpcAnswer answer = tavlin_ipc(program, command, args);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, "No such file or directory: gone.md") << command;
    }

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
    const Json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const std::string project = context["project_id"];
    const fs::path root = ipc(program, "project_root", {{"projectId", project}}).get<std::string>();
    const auto with = [&](Json extra) {
        extra["projectId"] = project;
        return extra;
    };

    // Three edits: the creation and two saves.
    const Json created = ipc(program, "create_doc", with({{"dirRel", ""}, {"title", "Alpha"}}));
    ASSERT_EQ(created["rel_path"], "alpha.md");
    const std::string first_text = test::read_file(root / "alpha.md");
    for (const char* body : {"First draft.", "Second draft."}) {
        const Json saved =
            ipc(program, "write_doc", with({{"relPath", "alpha.md"}, {"title", "Alpha"}, {"body", body}}));
        ASSERT_EQ(saved["rel_path"], "alpha.md") << saved.dump();
    }
    const Json history = ipc(program, "file_history", with({{"relPath", "alpha.md"}}));
    ASSERT_EQ(history.size(), 3u) << history.dump();
    for (const Json& entry : history) {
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
    const Json restored = ipc(program, "file_history", with({{"relPath", "alpha.md"}}));
    ASSERT_EQ(restored.size(), 4u) << restored.dump();
    EXPECT_EQ(restored[1]["sha"], history[0]["sha"]);

    // A deleted document is listed once and comes back from its restore commit.
    EXPECT_TRUE(ipc(program, "delete_doc", with({{"relPath", "alpha.md"}})).is_null());
    ASSERT_FALSE(fs::exists(root / "alpha.md"));
    const Json deleted = ipc(program, "list_deleted_docs", with(Json::object()));
    ASSERT_EQ(deleted.size(), 1u) << deleted.dump();
    EXPECT_EQ(deleted[0]["rel_path"], "alpha.md");
    EXPECT_EQ(deleted[0]["title"], "Alpha");
    EXPECT_EQ(deleted[0]["doc_id"], created["doc_id"]);
    EXPECT_EQ(deleted[0]["restore_sha"], restored[0]["sha"]);
    ipc(program, "file_restore", with({{"relPath", "alpha.md"}, {"sha", deleted[0]["restore_sha"]}}));
    EXPECT_EQ(test::read_file(root / "alpha.md"), first_text);
    EXPECT_EQ(ipc(program, "list_deleted_docs", with(Json::object())), Json::array());
    EXPECT_NE(tracked(root).find("alpha.md\n"), std::string::npos);

    // A folder rename is one commit and the document answers under its new path.
    const Json inner = ipc(program, "create_doc", with({{"dirRel", "old"}, {"title", "Inner"}}));
    ASSERT_EQ(inner["rel_path"], "old/inner.md");
    EXPECT_TRUE(ipc(program, "rename_folder", with({{"fromDir", "old"}, {"toDir", "new"}})).is_null());
    EXPECT_EQ(subjects(root).front(), "pelko: rename dir old -> new");
    EXPECT_FALSE(fs::exists(root / "old"));
    EXPECT_EQ(ipc(program, "read_doc", with({{"relPath", "new/inner.md"}}))["doc_id"], inner["doc_id"]);
    const std::string files = tracked(root);
    EXPECT_NE(files.find("new/inner.md\n"), std::string::npos) << files;
    EXPECT_EQ(files.find("old/"), std::string::npos) << files;

    // A document moved to another project is committed there and its deletion here.
    const Json second =
        ipc(program, "create_project",
            {{"workspaceId", context["workspace_id"]}, {"name", "Second"}, {"slug", "second"}});
    const std::string second_id = second["id"];
    const fs::path second_root = ipc(program, "project_root", {{"projectId", second_id}}).get<std::string>();
    const Json moved = ipc(program, "move_to_space",
                           {{"fromProjectId", project}, {"relPath", "alpha.md"}, {"toProjectId", second_id}});
    EXPECT_EQ(moved, Json({{"project_id", second_id}, {"rel_path", "alpha.md"}}));
    EXPECT_FALSE(fs::exists(root / "alpha.md"));
    EXPECT_EQ(test::read_file(second_root / "alpha.md"), first_text);
    EXPECT_EQ(subjects(root).front(), "pelko: delete alpha.md");
    EXPECT_EQ(tracked(root).find("alpha.md\n"), std::string::npos);
    EXPECT_NE(tracked(second_root).find("alpha.md\n"), std::string::npos);
    EXPECT_TRUE(test::eventually(
        [&] {
            const Json docs = ipc(program, "list_docs", {{"projectId", second_id}});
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
    const Json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const Json project = context["project_id"];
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
            return found.ok && found.value == Json::array({"crowd.md"});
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
    const Json context = open_wiki(program);
    ASSERT_FALSE(context.is_null());
    const std::string project = context["project_id"];
    const fs::path root = ipc(program, "project_root", {{"projectId", project}}).get<std::string>();
    const Json created =
        ipc(program, "create_doc", {{"projectId", project}, {"dirRel", ""}, {"title", "Alpha"}});
    ASSERT_EQ(created["rel_path"], "alpha.md");
    const std::string text = test::read_file(root / "alpha.md");
    const std::vector<std::string> history = subjects(root);
    const std::string files = tracked(root);

    using namespace std::string_literals;
    // Generous bounds: a refusal is immediate, only the fault of an endless name search waits.
    constexpr std::chrono::seconds ANSWER{20};
    const auto refused = [](const std::string& argument) {
        return "argument `" + argument + "` holds a NUL character, which no argument may hold";
    };
    const struct {
        const char* command;
        Json args;
        std::string message;
    } cases[] = {
        {"create_doc", {{"dirRel", "x\0y"s}, {"title", "T"}}, refused("dirRel")},
        {"create_doc", {{"dirRel", ""}, {"title", "T\0"s}}, refused("title")},
        {"rename_doc", {{"relPath", "alpha.md"}, {"newTitle", "x\0"s}}, refused("newTitle")},
        {"write_doc", {{"relPath", "alpha.md"}, {"title", "x\0"s}, {"body", "B"}}, refused("title")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Json args = c.args;
        args["projectId"] = project;
        const test::IpcAnswer answer = tavlin_ipc(program, c.command, args, ANSWER);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.message);
    }

    EXPECT_EQ(test::read_file(root / "alpha.md"), text);
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(subjects(root), history);
    EXPECT_EQ(tracked(root), files);
    const Json read = ipc(program, "read_doc", {{"projectId", project}, {"relPath", "alpha.md"}});
    EXPECT_EQ(read["title"], "Alpha");
}

// Saves of the burst below: a few hundred by default so the suite stays quick;
// PELKO_BURST_SAVES=1000 asks for the full try.
int burst_saves() {
    if (const char* asked = std::getenv("PELKO_BURST_SAVES")) {
        const int saves = std::atoi(asked);
        if (saves > 0) return saves;
    }
    return 200;
}

// An editor in another process that rewrites its documents in place one after another (truncating
// each, then writing it in two pieces), keeping the front matter as it stands and putting a body
// of its own; it stops once the stop file exists, after the file it is writing, and leaves the
// number of rewrites in the count file.
constexpr const char* BODY_EDITOR = R"(
import os, sys, time
stop, count = sys.argv[1], sys.argv[2]
rewrites = 0
while not os.path.exists(stop):
    for name in sys.argv[3:]:
        try:
            with open(name) as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            continue
        end = text.find("\n---\n", 4)
        if not text.startswith("---\n") or end < 0:
            continue
        rewrites += 1
        edited = text[: end + 5] + "\nEdited by hand %d.\n" % rewrites
        with open(name, "w") as f:
            f.write(edited[: len(edited) // 2])
            f.flush()
            time.sleep(0.002)
            f.write(edited[len(edited) // 2 :])
        time.sleep(0.01)
with open(count, "w") as f:
    f.write(str(rewrites))
)";

// What git does to a repository while a user or an agent works in it: a `git status`, then the
// index lock taken and held open for one to two seconds (a long checkout or commit), then let go,
// over and over until the stop file exists; the number of holds goes to the count file.
constexpr const char* LOCK_LOOP = R"sh(
lock="$1/.git/index.lock"; holds=0
while [ ! -e "$2" ]; do
    git -C "$1" status --porcelain >/dev/null 2>&1
    if (set -C; exec 3>"$lock" || exit 1; sleep "1.$((RANDOM % 10))"; rm -f "$lock") 2>/dev/null; then
        holds=$((holds + 1))
    fi
    sleep "0.$((3 + RANDOM % 7))"
done
echo "$holds" >"$3"
)sh";

// One save sent during the burst and how it went, on the test's clock.
struct SentSave {
    int doc = -1;
    std::chrono::steady_clock::time_point sent;
    std::chrono::steady_clock::time_point answered;
    bool ok = false;
    std::string message;
};

// The id in a document's front matter; empty without one.
std::string id_of(const std::string& text) {
    const std::optional<wiki::Frontmatter> front = wiki::parse_frontmatter(text);
    return front && front->id ? *front->id : "";
}

// The program's own database, reached as the program reaches it.
db::Pool program_database(const Program& program) { return db::connect(embedded_database_url(program)); }

// Every regular file below the project folder but its repository, with its bytes.
std::map<std::string, std::string> files_on_disk(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->path() == root / ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(error))
            files[it->path().lexically_relative(root).string()] = test::read_file(it->path());
    }
    return files;
}

// Where disk, git and the index disagree, one line each; none once they agree: every file on disk
// is in HEAD with the same bytes and HEAD holds nothing else, git has nothing to commit and no lock
// or commit marker is left, and every row of the index names a file of HEAD with its bytes and a
// commit that holds them, with a page for every document that has an id.
std::vector<std::string> disagreements(const db::Pool& pool, const std::string& project,
                                       const fs::path& root) {
    std::vector<std::string> found;
    const std::map<std::string, std::string> disk = files_on_disk(root);
    std::map<std::string, std::string> head;  // path -> blob id
    for (const std::string& line :
         lines_of(test::run_git({"-C", root.string(), "ls-tree", "-r", "HEAD"}).second)) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && tab >= 40) head[line.substr(tab + 1)] = line.substr(tab - 40, 40);
    }
    std::vector<std::string> hash_args = {"-C", root.string(), "hash-object", "--no-filters", "--"};
    for (const auto& [rel, bytes] : disk) hash_args.push_back(rel);
    const std::vector<std::string> hashes = lines_of(test::run_git(hash_args).second);
    if (hashes.size() != disk.size()) return {"git hash-object failed"};
    std::size_t at = 0;
    for (const auto& [rel, bytes] : disk) {
        auto it = head.find(rel);
        if (it == head.end()) {
            found.push_back("on disk, not in HEAD: " + rel);
        } else if (it->second != hashes[at]) {
            found.push_back("HEAD differs from disk: " + rel);
        }
        ++at;
    }
    for (const auto& [rel, blob] : head) {
        if (!disk.contains(rel)) found.push_back("in HEAD, not on disk: " + rel);
    }
    const auto [status_code, status] =
        test::run_git({"-C", root.string(), "status", "--porcelain", "--untracked-files=all"});
    if (status_code != 0 || !status.empty()) found.push_back("git status: " + status);
    for (const char* left : {"index.lock", "HEAD.lock", "pelko-commit.owner"}) {
        if (fs::exists(root / ".git" / left)) found.push_back("left in .git: " + std::string(left));
    }

    db::Result rows = pool.acquire()->exec(
        "select rel_path, content_hash, last_commit from files where project_id = $1 and not local_only",
        {db::param(project)});
    std::set<std::string> indexed;
    for (int row = 0; row < rows.rows(); ++row) {
        const std::string rel = rows.text(row, 0);
        indexed.insert(rel);
        auto on_disk = disk.find(rel);
        if (on_disk == disk.end()) {
            found.push_back("indexed, not on disk: " + rel);
            continue;
        }
        if (rows.text(row, 1) != sha256::hex_digest(on_disk->second))
            found.push_back("index differs from disk: " + rel);
        const std::optional<std::string> commit = rows.get(row, 2);
        auto in_head = head.find(rel);
        if (!commit) {
            found.push_back("indexed without a commit: " + rel);
        } else if (in_head != head.end()) {
            const auto [code, blob] = test::run_git({"-C", root.string(), "rev-parse", *commit + ":" + rel});
            if (code != 0 || blob != in_head->second + "\n")
                found.push_back("the indexed commit of " + rel + " holds other bytes");
        }
    }
    for (const auto& [rel, blob] : head) {
        if (!indexed.contains(rel)) found.push_back("in HEAD, not indexed: " + rel);
    }
    db::Result pages = pool.acquire()->exec("select rel_path, doc_id from pages where project_id = $1",
                                            {db::param(project)});
    std::map<std::string, std::string> paged;
    for (int row = 0; row < pages.rows(); ++row) paged[pages.text(row, 0)] = pages.text(row, 1);
    for (const auto& [rel, bytes] : disk) {
        if (!rel.ends_with(".md") || id_of(bytes).empty()) continue;
        auto page = paged.find(rel);
        if (page == paged.end()) {
            found.push_back("no page for " + rel);
        } else if (page->second != id_of(bytes)) {
            found.push_back("the page of " + rel + " has id " + page->second + ", the file " + id_of(bytes));
        }
    }
    return found;
}

// The try of a user who saves a thousand times over `tavlin ipc` (some saves under a new title)
// while an editor of their own rewrites some of the same documents and git keeps taking the
// repository's lock, and who kills the program with -9 in the middle of it. The next run, with no client
// asking for anything, ends with disk, git and the index in agreement, every document under the id it was
// created with, no save that was answered lost, and nothing left working.
TEST_F(DocsProgram, ABurstOfSavesBesideAnEditorAndGitCutByAKillEndsAgreedWithEveryIdKept) {
    using Clock = std::chrono::steady_clock;
    constexpr int DOCS = 20;
    constexpr int EDITED = 5;  // the editor rewrites the first five
    constexpr int CLIENTS = 4;
    const int saves = burst_saves();

    // An agent's turn runs through the burst: its engine reads the turn and works on until killed.
    test::EngineScript engine("burst_engine");
    const Json init = {{"type", "system"},
                       {"subtype", "init"},
                       {"session_id", "sess-burst"},
                       {"claude_code_version", "2.1.224"}};
    const Json started = {{"type", "stream_event"},
                          {"event", {{"type", "message_start"}, {"message", {{"id", "msg_burst"}}}}}};
    engine.script(Json::array(
        {{{"write", init.dump()}}, {{"read", true}}, {{"write", started.dump()}}, {{"hang", true}}}));
    const auto burst_options = [&] {
        Program::Options result = options("org_burst");
        for (auto& [name, value] : engine.env()) result.env[name] = value;
        result.env["PELKO_CLAUDE_BIN"] = test::EngineScript::binary().string();
        result.env["PELKO_MANAGED_ENGINES"] = "0";
        return result;
    };
    auto program = std::make_unique<Program>(burst_options());
    const Json context = open_wiki(*program);
    ASSERT_FALSE(context.is_null());
    const Json thread = ipc(*program, "agent_start_copelko_thread",
                            {{"workspaceId", context["workspace_id"]},
                             {"message", "Tidy up"},
                             {"images", Json::array()},
                             {"driver", "claudeCode"}});
    ASSERT_TRUE(thread.is_object()) << program->err();
    {
        const db::Pool first_run = program_database(*program);
        ASSERT_TRUE(test::eventually(
            [&] {
                return first_run.acquire()
                           ->exec("select status from agent_threads where id = $1",
                                  {db::param(thread["id"].get<std::string>())})
                           .get(0, 0) == std::optional<std::string>("running");
            },
            DEADLINE))
            << program->err();
    }
    const std::string project = context["project_id"];
    const fs::path root = ipc(*program, "project_root", {{"projectId", project}}).get<std::string>();
    std::vector<std::string> paths;
    std::vector<std::string> ids;
    std::vector<std::string> titles;
    for (int doc = 0; doc < DOCS; ++doc) {
        titles.push_back("Note " + std::to_string(doc));
        const Json created = ipc(*program, "create_doc",
                                 {{"projectId", project}, {"dirRel", "notes"}, {"title", titles.back()}});
        ASSERT_TRUE(created.is_object()) << program->err();
        paths.push_back(created["rel_path"]);
        ids.push_back(created["doc_id"]);
    }

    const fs::path scratch = test::temp_dir("burst");
    std::vector<std::string> editor_argv = {"/usr/bin/python3", "-c", BODY_EDITOR,
                                            (scratch / "stop").string(), (scratch / "rewrites").string()};
    for (int doc = 0; doc < EDITED; ++doc) editor_argv.push_back(paths[doc]);
    process::Child editor = process::Child::spawn({.argv = editor_argv,
                                                   .cwd = root,
                                                   .stdout_stream = process::Stream::Null,
                                                   .stderr_stream = process::Stream::Null});
    process::Child lock_loop =
        process::Child::spawn({.argv = {"/bin/bash", "-c", LOCK_LOOP, "lock-loop", root.string(),
                                        (scratch / "stop").string(), (scratch / "holds").string()},
                               .stdout_stream = process::Stream::Null,
                               .stderr_stream = process::Stream::Null});

    // The burst, from several clients at once; the kill comes once half of it was answered, with
    // saves still on their way, and nothing more is sent after it. Every other round of saves
    // gives the documents the editor leaves alone a new title, so some saves move their file,
    // and one client at a time saves a document, at the path the last answer gave.
    std::vector<SentSave> sent(static_cast<std::size_t>(saves));
    std::mutex doc_locks[DOCS];
    std::atomic<int> next{0};
    std::atomic<int> answered{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
        clients.emplace_back([&] {
            for (int k = next++; k < saves && !killed; k = next++) {
                SentSave& save = sent[static_cast<std::size_t>(k)];
                save.doc = k % DOCS;
                std::lock_guard one_at_a_time(doc_locks[save.doc]);
                std::string title = titles[save.doc];
                if (save.doc >= EDITED && (k / DOCS) % 2 == 1) title += " b";
                save.sent = Clock::now();
                const test::IpcAnswer answer = tavlin_ipc(*program, "write_doc",
                                                          {{"projectId", project},
                                                           {"relPath", paths[save.doc]},
                                                           {"title", title},
                                                           {"body", "Save " + std::to_string(k) + "."}});
                save.answered = Clock::now();
                save.ok = answer.ok;
                if (!answer.ok) save.message = answer.value.get<std::string>();
                if (answer.ok) paths[save.doc] = answer.value["rel_path"];
                ++answered;
            }
        });
    }
    const bool halfway = test::eventually([&] { return answered >= saves / 2; }, std::chrono::minutes(20));
    const fs::path home = program->home();
    const Clock::time_point kill_time = Clock::now();
    program->kill_hard();
    killed = true;
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(halfway) << answered << " of " << saves << " answered";

    // The editor goes on while the program is down, and after it is back.
    const auto editor_wrote_all = [&] {
        std::vector<std::string> before;
        for (int doc = 0; doc < EDITED; ++doc) before.push_back(test::read_file(root / paths[doc]));
        return test::eventually(
            [&] {
                for (int doc = 0; doc < EDITED; ++doc)
                    if (test::read_file(root / paths[doc]) == before[doc]) return false;
                return true;
            },
            DEADLINE);
    };
    EXPECT_TRUE(editor_wrote_all());
    Program::Options again = burst_options();
    again.home = home;
    program = std::make_unique<Program>(std::move(again));
    const Clock::time_point restarted = Clock::now();
    // The readiness probe is the only call the new run gets.
    ASSERT_TRUE(program->wait_ready()) << program->err();
    EXPECT_TRUE(editor_wrote_all());
    test::write_file(scratch / "stop", "");
    const auto editor_end = editor.wait_for(std::chrono::seconds(60));
    const auto lock_loop_end = lock_loop.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(editor_end && editor_end->succeeded());
    ASSERT_TRUE(lock_loop_end && lock_loop_end->succeeded());

    const db::Pool pool = program_database(*program);
    std::vector<std::string> left;
    const bool agreed = test::eventually([&] { return (left = disagreements(pool, project, root)).empty(); },
                                         std::chrono::minutes(5));
    const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted);
    EXPECT_TRUE(agreed) << ::testing::PrintToString(left) << program->err();

    // Every document keeps its id, in one file on disk (so in HEAD) and in the index.
    db::Result pages = pool.acquire()->exec("select rel_path, doc_id from pages where project_id = $1",
                                            {db::param(project)});
    std::map<std::string, std::string> paged;
    for (int row = 0; row < pages.rows(); ++row) paged[pages.text(row, 0)] = pages.text(row, 1);
    std::map<std::string, std::vector<std::string>> files_of_id;
    for (const auto& [rel, bytes] : files_on_disk(root)) files_of_id[id_of(bytes)].push_back(rel);
    // A save cut while it took a new name leaves no empty file there, and no commit ever added one
    // (the editor empties files it rewrites, but only files that are there already).
    EXPECT_TRUE(files_of_id[""].empty()) << ::testing::PrintToString(files_of_id[""]);
    const std::string empty_added = " e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 A";
    for (const std::string& line : lines_of(
             test::run_git({"-C", root.string(), "log", "--raw", "--no-abbrev", "--format=", "--", "notes"})
                 .second))
        EXPECT_EQ(line.find(empty_added), std::string::npos) << line;
    for (int doc = 0; doc < DOCS; ++doc) {
        SCOPED_TRACE(titles[doc]);
        const std::vector<std::string>& files = files_of_id[ids[doc]];
        if (files.size() != 1) {
            ADD_FAILURE() << "files with the id: " << ::testing::PrintToString(files);
            continue;
        }
        paths[doc] = files[0];
        EXPECT_EQ(paged[paths[doc]], ids[doc]);
    }

    // A document the editor leaves alone holds a save that no answered save followed: the last
    // answered one, or one on its way when the program was killed.
    std::vector<std::string> failures;
    int ok_count = 0;
    int cut = 0;
    Clock::duration slowest{};
    for (const SentSave& save : sent) {
        if (save.doc < 0) continue;
        slowest = std::max(slowest, save.answered - save.sent);
        if (save.ok) {
            ++ok_count;
        } else if (save.answered < kill_time) {
            failures.push_back(save.message);
        } else {
            ++cut;
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " saves failed before the kill, first: " << failures.front();
    for (int doc = EDITED; doc < DOCS; ++doc) {
        SCOPED_TRACE(paths[doc]);
        const std::string body = wiki::split_body(test::read_file(root / paths[doc]));
        std::set<std::string> possible;
        if (std::none_of(sent.begin(), sent.end(),
                         [&](const SentSave& save) { return save.doc == doc && save.ok; }))
            possible.insert("");
        for (std::size_t k = 0; k < sent.size(); ++k) {
            const SentSave& save = sent[k];
            if (save.doc != doc) continue;
            const bool overwritten = std::any_of(sent.begin(), sent.end(), [&](const SentSave& later) {
                return later.doc == doc && later.ok && later.sent > save.answered;
            });
            if (!overwritten) possible.insert("Save " + std::to_string(k) + ".");
        }
        EXPECT_TRUE(possible.contains(body))
            << body << " is not among " << ::testing::PrintToString(possible);
    }

    // Every save answered ok of those documents was committed before its answer, so the history
    // holds each.
    const std::string history =
        test::run_git({"-C", root.string(), "log", "-p", "--format=", "--", "notes"}).second;
    std::vector<int> uncommitted;
    for (std::size_t k = 0; k < sent.size(); ++k) {
        if (sent[k].ok && sent[k].doc >= EDITED &&
            history.find("\n+Save " + std::to_string(k) + ".\n") == std::string::npos)
            uncommitted.push_back(static_cast<int>(k));
    }
    EXPECT_TRUE(uncommitted.empty()) << ::testing::PrintToString(uncommitted);

    // Nothing is left working: the agent's turn ended with the restart, no reply is being written.
    EXPECT_EQ(pool.acquire()->exec("select count(*) from agent_threads where status = 'running'").text(0, 0),
              "0");
    db::Result ended = pool.acquire()->exec("select status, last_error from agent_threads where id = $1",
                                            {db::param(thread["id"].get<std::string>())});
    ASSERT_EQ(ended.rows(), 1);
    EXPECT_EQ(ended.text(0, 0) + " " + ended.get(0, 1).value_or("-"), "error interrupted by a restart");
    EXPECT_EQ(pool.acquire()->exec("select count(*) from messages where state = 'working'").text(0, 0), "0");
    EXPECT_EQ(test::run_git({"-C", root.string(), "fsck", "--no-dangling"}).first, 0);

    const std::string commits = test::run_git({"-C", root.string(), "rev-list", "--count", "HEAD"}).second;
    std::cout << "burst: " << saves << " saves planned, " << (ok_count + cut + failures.size()) << " sent, "
              << ok_count << " answered ok, " << failures.size() << " failed before the kill, " << cut
              << " cut by the kill; slowest answer "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " ms; editor rewrites " << test::read_file(scratch / "rewrites") << ", lock holds "
              << lines_of(test::read_file(scratch / "holds")).at(0) << "; agreed " << settled.count()
              << " ms after the restart; " << lines_of(commits).at(0) << " commits\n";
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

}  // namespace docs_program_test
}  // namespace pelko
