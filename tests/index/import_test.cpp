/*
 * Files and folders are imported into a managed project through the two registered commands,
 * called as the front end would call them, and the result is checked on disk, in git, in the index
 * and in the reported progress. The fixture builds a database, a workspace, the project "notes"
 * and a local user, and records the application's events. A test prepares a source under `outside`
 * or a JSON list of files, sends it with import_path or import_bytes, and then asks the helpers
 * what was committed, indexed and reported. The refusal tests use the same helpers to show that
 * nothing was written.
 */
#include "index/import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "identity/identity.hpp"
#include "index/commands.hpp"
#include "index/watcher.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::read_file;
using test::write_file;

// Drops empty lines, so a command that printed nothing gives an empty list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// Every path below a folder outside ".git", links included and not followed.
std::set<std::string> tree_of(const fs::path& folder) {
    // Folders are listed as well as files, so an empty set also shows that no folder was left
    // behind. A folder that cannot be opened sets `error` and gives an empty set instead of
    // throwing.
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().filename() == ".git") {
            // Keeps the iterator from entering ".git". The continue below still runs the
            // increment, so the walk goes on with the next entry.
            it.disable_recursion_pending();
            continue;
        }
        paths.insert(it->path().lexically_relative(folder).string());
    }
    return paths;
}

// The bytes of a text as the front end sends them: a JSON array of numbers.
Json byte_array(const std::string& bytes) {
    Json array = Json::array();
    // Where char is signed, the byte 0xff would otherwise be sent as -1, which the command refuses
    // as outside its range.
    for (char c : bytes) array.push_back(static_cast<unsigned char>(c));
    return array;
}

// The id in the front matter is what the folder test later looks up as doc_id, which shows that
// the page was parsed and not merely copied.
const std::string PAGE = "---\nid: 01J0000000000000000IMPORT1\ntitle: Plan\n---\n\nThe plan.\n";

// A workspace with the managed project "notes" (its own repository), a local user to author the
// commits, an outside folder to import from, and the two commands registered on an application
// handle whose events are recorded. The session store is a private file, so finding the current
// user never asks a desktop secret service.
class Import : public ::testing::Test {
protected:
    // `base` must come first, because the environment values below are made from it. As members
    // they are in place before SetUp runs.
    fs::path base = test::temp_dir("import");
    test::ScopedEnv home{"HOME", base.c_str()};
    test::ScopedEnv unsafe{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store{"PELKO_SESSION_STORE", ("file:" + (base / "session.json").string()).c_str()};

    // The database and the state come before the calls that use them, and the project exists
    // before the first import. It starts without a commit, so a test that expects no import can
    // expect commits() to be 0.
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("import"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        source::register_commands(registry);
        root = base / "ws";
        outside = base / "outside";
        fs::create_directories(outside);
        {
            db::Lease connection = pool.acquire();
            workspace = workspace::workspace_from_row(
                connection->exec(
                    R"(insert into workspaces (name, root_path) values ('W', $1) returning id, organization_id, name, root_path)",
                    {db::param(root.string())}),
                0);
        }
        project = workspace::ensure_project(pool, workspace.id, "Notes", "notes");
        folder = root / "notes";
        // The author of the commits. One failure test deletes this user again to see the import
        // refused.
        identity::get_or_create_identity(pool, "Ada", "ada@example.com");
        app.listen([this](const std::string& event, const Json& payload) {
            // The same lock as in progress(), so that an event delivered on another thread cannot
            // change the list while it is being read.
            std::lock_guard guard(events_mutex);
            events.emplace_back(event, payload);
        });
    }

    ipc::Answer call(const std::string& name, Json args) {
        const ipc::Registry::Entry* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        ipc::Answer answer;
        // The callback stores the reply in the local variable, which is returned as soon as
        // run_handler is done. A handler that replied later would write to a variable that no
        // longer exists, so this works for commands that answer before they return.
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    ipc::Answer import_path(const fs::path& path, std::optional<std::string> dest_dir = std::nullopt) {
        Json args = {{"wikiProjectId", project.id}, {"path", path.string()}};
        // Left out altogether when there is none, which is a different request from an empty
        // string. The destination test sends both.
        if (dest_dir) args["destDir"] = *dest_dir;
        return call("import_external", std::move(args));
    }

    // Passes `files` on unchecked, so the same helper serves the accepted shapes and the malformed
    // ones.
    ipc::Answer import_bytes(const std::string& name, Json files,
                             std::optional<std::string> dest_dir = std::nullopt) {
        Json args = {{"wikiProjectId", project.id}, {"name", name}, {"files", std::move(files)}};
        if (dest_dir) args["destDir"] = *dest_dir;
        return call("import_external_bytes", std::move(args));
    }

    // Returns the exit status instead of checking it, because a failure is a normal answer here,
    // as in a repository without commits.
    std::pair<int, std::string> git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", folder.string()});
        return test::run_git(args);
    }

    // What HEAD's tree holds at the path, or none.
    std::optional<std::string> committed(const std::string& rel_path) {
        // A failing status means that the path is not in HEAD, or that there is no HEAD yet. An
        // empty file gives an empty string instead, so the two can be told apart.
        auto [status, out] = git({"show", "HEAD:" + rel_path});
        if (status != 0) return std::nullopt;
        return out;
    }

    std::set<std::string> committed_paths() {
        // -r lists the files inside folders by their full path and not the folders themselves, so
        // the result compares directly with a set of file paths.
        auto [status, out] = git({"ls-tree", "-r", "--name-only", "HEAD"});
        if (status != 0) return {};
        std::vector<std::string> names = lines(out);
        return {names.begin(), names.end()};
    }

    int commits() {
        auto [status, out] = git({"rev-list", "--count", "HEAD"});
        // rev-list fails while HEAD has no commit, and that is counted as zero.
        return status == 0 ? std::stoi(out) : 0;
    }

    std::vector<std::string> subjects() { return lines(git({"log", "--format=%s"}).second); }

    std::set<std::string> indexed_paths() {
        std::set<std::string> paths;
        for (const watcher::IndexedFile& file : watcher::list_files(pool, project.id))
            paths.insert(file.rel_path);
        return paths;
    }

    // Gives the (done, total) pairs in the order they arrived, which the tests compare exactly,
    // and passes over events of other kinds.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() {
        std::lock_guard guard(events_mutex);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const auto& [event, payload] : events) {
            if (event != "import-progress") continue;
            seen.emplace_back(payload.at("done").get<std::uint64_t>(),
                              payload.at("total").get<std::uint64_t>());
        }
        return seen;
    }

    db::Pool pool;
    App app;
    ipc::Registry registry;
    fs::path root;
    fs::path outside;
    fs::path folder;
    workspace::Workspace workspace;
    workspace::Project project;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> events;
};

using ImportFolder = Import;
using ImportNames = Import;
using ImportDestination = Import;
using ImportBytes = Import;
using ImportFailures = Import;
using ImportLinks = Import;

// Follows one folder holding each kind of entry through the copy, the commits, the index and the
// progress events.
TEST_F(ImportFolder, FolderIsCopiedCommittedIndexedAndItsSkipsReported) {
    fs::path source = outside / "Research";
    write_file(source / "plan.md", PAGE);
    write_file(source / "data" / "table.csv", "a,b\n1,2\n");
    write_file(source / ".editorconfig", "root = true\n");
    write_file(source / ".env", "TOKEN=x\n");
    // No git ignore rules apply to an import, but ".ignore" files do.
    write_file(source / ".gitignore", "build/\n");
    write_file(source / "build" / "out.txt", "built\n");
    write_file(source / ".ignore", "scratch.txt\n");
    write_file(source / "scratch.txt", "left out\n");
    // Junk: one file and one folder, each counted once however much it holds; ".git" is not
    // counted at all.
    write_file(source / ".DS_Store", "junk");
    for (int i = 0; i < 20; ++i) write_file(source / "node_modules" / ("m" + std::to_string(i) + ".js"), "x");
    write_file(source / ".git" / "HEAD", "ref: refs/heads/master\n");
    // A link inside the imported folder is never followed.
    write_file(base / "private.txt", "not for the project\n");
    // The target exists and lies outside the source, so following the link would add an eighth
    // file to the copy.
    fs::create_symlink(base / "private.txt", source / "link.txt");

    ipc::Answer answer = import_path(source);
    // Seven files are copied: the page, the table, .editorconfig, .env, .gitignore, .ignore and
    // build/out.txt. The junk is .DS_Store and node_modules, hence 2, and neither scratch.txt nor
    // the link is counted in it.
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(
        answer.value.dump(),
        R"({"dest_rel":"Research","copied":7,"retained":[{"rel_path":"Research/.env","reason":"secret"}],"junk_skipped":2})");

    const std::set<std::string> copied = {
        "Research/.editorconfig", "Research/.env",           "Research/.gitignore", "Research/.ignore",
        "Research/build/out.txt", "Research/data/table.csv", "Research/plan.md"};
    std::set<std::string> on_disk;
    for (const std::string& path : tree_of(folder)) {
        // Folders are left out here. The test follows links, so a link.txt that had been copied as
        // a link would still appear and break the comparison.
        if (fs::is_regular_file(folder / path)) on_disk.insert(path);
    }
    EXPECT_EQ(on_disk, copied);
    EXPECT_EQ(indexed_paths(), copied);
    std::set<std::string> expected_commits = copied;
    // The secret is on disk and in the index but never in git.
    expected_commits.erase("Research/.env");
    EXPECT_EQ(committed_paths(), expected_commits);
    EXPECT_EQ(committed("Research/plan.md"), PAGE);
    // Each committed file gets a commit of its own, so seven copied files less the secret give
    // six.
    EXPECT_EQ(commits(), 6);
    std::vector<std::string> log = subjects();
    EXPECT_NE(std::find(log.begin(), log.end(), "pelko: update Research/data/table.csv"), log.end());

    db::Lease connection = pool.acquire();
    EXPECT_EQ(connection->exec(R"(select count(*) from pages where doc_id = '01J0000000000000000IMPORT1')")
                  .int64(0, 0),
              1);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen = progress();
    ASSERT_EQ(seen.size(), 7u);
    // One event for each copied file, the secret included: (1, 7), (2, 7) up to (7, 7).
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::make_pair(i + 1, std::uint64_t{7}));
    EXPECT_EQ(read_file(base / "private.txt"), "not for the project\n");
}

// A single file lands under its own name in the destination, and dest_rel names the file itself.
// The slashes around "Inbox" are dropped.
TEST_F(ImportFolder, SingleFileGivesOneEntryAndOneProgressEvent) {
    write_file(outside / "report.md", "# Report\n");
    ::chmod((outside / "report.md").c_str(), 0755);

    ipc::Answer answer = import_path(outside / "report.md", "/Inbox/");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(),
              R"({"dest_rel":"Inbox/report.md","copied":1,"retained":[],"junk_skipped":0})");
    EXPECT_EQ(committed("Inbox/report.md"), "# Report\n");
    EXPECT_EQ(progress(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
    // The import is a copy: a later change outside is not followed.
    write_file(outside / "report.md", "# Changed\n");
    EXPECT_EQ(read_file(folder / "Inbox" / "report.md"), "# Report\n");
    // The source was set to mode 0755, and the copy keeps the owner's execute bit.
    EXPECT_EQ(fs::status(folder / "Inbox" / "report.md").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

// With nothing to copy the import still succeeds and answers the path it would have used, but
// creates no folder there and makes no commit.
TEST_F(ImportFolder, EmptyOrJunkOnlyFolderCopiesNothingAndMakesNoFolder) {
    fs::create_directories(outside / "Empty");
    write_file(outside / "Junk" / "Thumbs.db", "x");
    write_file(outside / "Junk" / "__pycache__" / "a.pyc", "x");
    struct Case {
        std::string name;
        std::uint64_t junk;
    };
    // "Junk" counts 2: the file Thumbs.db and the folder __pycache__, whatever that folder holds.
    for (const Case& c : {Case{"Empty", 0}, Case{"Junk", 2}}) {
        ipc::Answer answer = import_path(outside / c.name, "in");
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["dest_rel"], "in/" + c.name);
        EXPECT_EQ(answer.value["copied"], 0);
        EXPECT_EQ(answer.value["junk_skipped"], c.junk);
        EXPECT_FALSE(fs::exists(folder / "in" / c.name)) << c.name;
    }
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(commits(), 0);
}

TEST(ImportVacantName, FollowsTheCollisionRule) {
    fs::path folder = test::temp_dir("vacant");
    for (const char* name :
         {"notes.md", "notes-2.md", "report.pdf", ".env", "archive.tar.gz", "plain", "a."}) {
        write_file(folder / name, "x");
    }
    // A folder takes a name just as a file does, so "Photos" has to become "Photos-2".
    fs::create_directories(folder / "Photos");
    fs::create_symlink(folder / "missing", folder / "dangling.md");
    struct Case {
        const char* name;
        const char* expected;
    };
    // The number goes before the last extension and starts at 2. notes.md and notes-2.md are both
    // taken, so the answer is notes-3.md, and archive.tar.gz becomes archive.tar-2.gz. The leading
    // dot of .env starts no extension, so the number goes at the end, while "a." has an empty one
    // and becomes "a-2.".
    for (const Case& c :
         {Case{"free.md", "free.md"}, Case{"notes.md", "notes-3.md"}, Case{"report.pdf", "report-2.pdf"},
          Case{".env", ".env-2"}, Case{"Photos", "Photos-2"}, Case{"archive.tar.gz", "archive.tar-2.gz"},
          Case{"plain", "plain-2"}, Case{"a.", "a-2."},
          // Existence is read through links, so a dangling one counts as free.
          Case{"dangling.md", "dangling.md"}}) {
        EXPECT_EQ(source::vacant_name(folder, c.name), c.expected) << c.name;
    }
}

TEST_F(ImportNames, CollidingTopNameTakesTheNextFreeNumberAndLeavesTheOthersAlone) {
    // An empty `rel` means that the dropped item is a single file, stored under `name` itself and
    // not inside a folder of that name.
    ASSERT_TRUE(
        import_bytes("notes.md", Json::array({{{"rel", ""}, {"bytes", byte_array("one")}}}), "docs").ok);
    ASSERT_TRUE(
        import_bytes("notes.md", Json::array({{{"rel", ""}, {"bytes", byte_array("two")}}}), "docs").ok);
    ipc::Answer third =
        import_bytes("notes.md", Json::array({{{"rel", ""}, {"bytes", byte_array("three")}}}), "docs");
    ASSERT_TRUE(third.ok) << third.value;
    EXPECT_EQ(third.value["dest_rel"], "docs/notes-3.md");
    EXPECT_EQ(committed("docs/notes.md"), "one");
    EXPECT_EQ(committed("docs/notes-2.md"), "two");
    EXPECT_EQ(committed("docs/notes-3.md"), "three");

    // Only the top item is renamed; the files inside an imported folder keep their names.
    write_file(outside / "docs" / "notes.md", "inner");
    // The imports above already made a folder "docs" in the project, so this one becomes "docs-2".
    ipc::Answer folder_import = import_path(outside / "docs");
    ASSERT_TRUE(folder_import.ok) << folder_import.value;
    EXPECT_EQ(folder_import.value["dest_rel"], "docs-2");
    EXPECT_EQ(committed("docs-2/notes.md"), "inner");
}

TEST_F(ImportDestination, EveryFormOfTheRootAndOfAFolderPlacesTheItem) {
    // No destination means the project folder itself, and slashes at either end of a destination
    // do not count.
    EXPECT_EQ(source::resolve_dest_dir(folder, std::nullopt), folder);
    EXPECT_EQ(source::resolve_dest_dir(folder, "/a/b/"), folder / "a/b");
    struct Case {
        std::optional<std::string> dest_dir;
        std::string name;
        std::string dest_rel;
    };
    // Absent, "" and "/" all mean the root. Each file holds its own name as content, so an item
    // that landed in another's place would show.
    for (const Case& c : {Case{std::nullopt, "one.txt", "one.txt"}, Case{"", "two.txt", "two.txt"},
                          Case{"/", "three.txt", "three.txt"}, Case{"/Inbox/", "four.txt", "Inbox/four.txt"},
                          Case{"a/b", "five.txt", "a/b/five.txt"}}) {
        ipc::Answer answer =
            import_bytes(c.name, Json::array({Json::array({"", byte_array(c.name)})}), c.dest_dir);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["dest_rel"], c.dest_rel);
        EXPECT_EQ(committed(c.dest_rel), c.name);
    }
}

// Checks that the destination, the name and the entry paths are judged before the first write.
TEST_F(ImportDestination, InvalidDestinationNameOrEntryPathWritesNothing) {
    struct Case {
        std::optional<std::string> dest_dir;
        std::string name;
        std::string rel;
        std::string message;
    };
    // The input "a\\b" holds one backslash and the raw message string two, since the message
    // quotes the path and escapes it. A name of ".." is reported as an invalid path, whereas "a/b"
    // and "" are reported as invalid names.
    const std::vector<Case> cases = {
        {"a/../b", "x", "f", R"(invalid path: "a/../b")"},
        {"a\\b", "x", "f", R"(invalid path: "a\\b")"},
        {".git/hooks", "x", "f", R"(invalid path: ".git/hooks")"},
        {"ok", "a/b", "f", R"(invalid name: "a/b")"},
        {"ok", "", "f", R"(invalid name: "")"},
        {"ok", "..", "f", R"(invalid path: "..")"},
        {"ok", "x", "../f", R"(invalid path: "../f")"},
        {"ok", "x", "a//f", R"(invalid path: "a//f")"},
    };
    for (const Case& c : cases) {
        // The valid entry comes first on purpose. Were entries checked one at a time while
        // writing, good.txt would be on disk by the time the bad one was refused.
        Json files =
            Json::array({Json::array({"good.txt", byte_array("g")}), Json::array({c.rel, byte_array("f")})});
        ipc::Answer answer = import_bytes(c.name, files, c.dest_dir);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.message);
    }
    EXPECT_TRUE(tree_of(folder).empty());
    EXPECT_EQ(commits(), 0);
    EXPECT_TRUE(progress().empty());
}

TEST_F(ImportBytes, BothArgumentShapesAreAcceptedAndTheBytesKeptExactly) {
    // The length is given because the text starts with a NUL. The last bytes are not valid UTF-8,
    // so treating the content as text anywhere on the way would change it.
    const std::string binary("\x00\x01\x7f\x80\xfe\xff", 6);
    // The object form may carry a field the command does not use, such as lastModified, and the
    // array form gives the path and the bytes by position.
    Json files = Json::array({
        {{"rel", "a.bin"}, {"bytes", byte_array(binary)}, {"lastModified", 1700000000}},
        Json::array({"sub/b.txt", byte_array("bee")}),
    });
    ipc::Answer answer = import_bytes("Drop", files);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), R"({"dest_rel":"Drop","copied":2,"retained":[],"junk_skipped":0})");
    EXPECT_EQ(read_file(folder / "Drop" / "a.bin"), binary);
    EXPECT_EQ(committed("Drop/a.bin"), binary);
    EXPECT_EQ(committed("Drop/sub/b.txt"), "bee");
    EXPECT_EQ(progress(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
}

// Unlike the folder import, dropped files are not filtered for junk: .DS_Store reaches the disk,
// but it is neither indexed, committed nor counted as copied.
TEST_F(ImportBytes, DroppedSecretIsRetainedAndAJunkNameIsWrittenButNotCounted) {
    Json files = Json::array({
        Json::array({".env", byte_array("TOKEN=1\n")}),
        Json::array({".DS_Store", byte_array("junk")}),
        Json::array({"keep.md", byte_array("# Keep\n")}),
    });
    ipc::Answer answer = import_bytes("Drop", files);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(
        answer.value.dump(),
        R"({"dest_rel":"Drop","copied":2,"retained":[{"rel_path":"Drop/.env","reason":"secret"}],"junk_skipped":0})");
    EXPECT_TRUE(fs::exists(folder / "Drop" / ".DS_Store"));
    EXPECT_EQ(committed_paths(), std::set<std::string>{"Drop/keep.md"});
    EXPECT_EQ(indexed_paths(), (std::set<std::string>{"Drop/.env", "Drop/keep.md"}));
    // An event follows each entry, while `done` grows only for those that count as copied: .env
    // makes it 1, .DS_Store leaves it at 1, and keep.md makes it 2. The last event can therefore
    // stay below the total.
    EXPECT_EQ(progress(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {1, 3}, {2, 3}}));
}

TEST_F(ImportBytes, RepeatedEntryPathLastOneWinsAndEveryLocalOnlyWriteIsRetained) {
    // The second write of the same secret may find its row already up to date; it stayed
    // local-only all the same and is reported as such.
    Json files = Json::array({
        Json::array({"dup.txt", byte_array("first")}),
        Json::array({".env.local", byte_array("A=1\n")}),
        Json::array({"dup.txt", byte_array("second")}),
        Json::array({".env.local", byte_array("A=1\n")}),
    });
    ipc::Answer answer = import_bytes("Drop", files);
    ASSERT_TRUE(answer.ok) << answer.value;
    // Counts writes and not distinct paths: four entries for two files give 4.
    EXPECT_EQ(answer.value["copied"], 4);
    EXPECT_EQ(
        answer.value["retained"].dump(),
        R"([{"rel_path":"Drop/.env.local","reason":"secret"},{"rel_path":"Drop/.env.local","reason":"secret"}])");
    EXPECT_EQ(committed("Drop/dup.txt"), "second");
    EXPECT_EQ(read_file(folder / "Drop" / "dup.txt"), "second");
}

TEST_F(ImportBytes, MalformedFilesArgumentFailsWithTheReaderText) {
    // The text before each reason names the argument and the command, so the rows need to hold
    // only what differs.
    const std::string prefix = "invalid args `files` for command `import_external_bytes`: ";
    struct Case {
        Json files;
        std::string reason;
    };
    // The rows go from missing fields and wrong types to arrays of the wrong length and bytes
    // outside 0 to 255. The last one is not a list at all.
    const std::vector<Case> cases = {
        {Json::parse(R"([{"rel":"a"}])"), "missing field `bytes`"},
        {Json::parse(R"([{"bytes":[1]}])"), "missing field `rel`"},
        {Json::parse(R"([{"rel":5,"bytes":[1]}])"), "invalid type: integer `5`, expected a string"},
        {Json::parse(R"(["a"])"), R"(invalid type: string "a", expected struct ImportFileArg)"},
        {Json::parse(R"([[]])"), "invalid length 0, expected struct ImportFileArg with 2 elements"},
        {Json::parse(R"([["a"]])"), "invalid length 1, expected struct ImportFileArg with 2 elements"},
        {Json::parse(R"([["a",[1],3]])"), "invalid length 3, expected fewer elements in array"},
        {Json::parse(R"([{"rel":"a","bytes":[256]}])"), "invalid value: integer `256`, expected u8"},
        {Json::parse(R"([{"rel":"a","bytes":[-1]}])"), "invalid value: integer `-1`, expected u8"},
        {Json::parse(R"([{"rel":"a","bytes":"abc"}])"), R"(invalid type: string "abc", expected a sequence)"},
        {Json::parse(R"({})"), "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        ipc::Answer answer = import_bytes("Drop", c.files);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, prefix + c.reason) << c.files.dump();
    }
    // The whole argument is read before anything is written, so even the folder "Drop" does not
    // appear.
    EXPECT_TRUE(tree_of(folder).empty());
}

TEST_F(ImportFailures, EachRefusalAnswersItsMessageAndLeavesTheProjectUntouched) {
    write_file(outside / "Folder" / "a.txt", "a");
    struct Case {
        std::string path;
        std::string message;
    };
    // "/" has no last component, and a path ending in ".." has one that cannot serve as a name.
    // The folder it leads to exists, so the refusal concerns the name and not the lookup.
    for (const Case& c : {Case{(outside / "missing").string(), "No such file or directory"},
                          Case{"/", "import path has no name: /"},
                          Case{(outside / "Folder" / "..").string(),
                               "import path has no name: " + (outside / "Folder" / "..").string()}}) {
        ipc::Answer answer = import_path(c.path);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.message);
    }

    // This id is well formed but belongs to no project, so it gets past the argument reader and
    // fails later. "nope" below already fails as an argument.
    Json unknown = {{"wikiProjectId", "00000000-0000-0000-0000-00000000abcd"}, {"path", outside.string()}};
    EXPECT_FALSE(call("import_external", unknown).ok);
    ipc::Answer bad_id = call("import_external", {{"wikiProjectId", "nope"}, {"path", outside.string()}});
    EXPECT_FALSE(bad_id.ok);
    // rfind with position 0 looks only at the start, so this compares the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(bad_id.value.get<std::string>().rfind(
                  "invalid args `wikiProjectId` for command `import_external`", 0),
              0u)
        << bad_id.value;

    // Comes after the other refusals, which are meant to be met with a user present. The source is
    // valid here, so the missing user is the one thing left to refuse.
    pool.acquire()->exec("delete from users");
    ipc::Answer anonymous = import_path(outside / "Folder");
    EXPECT_FALSE(anonymous.ok);
    EXPECT_EQ(anonymous.value, "no identity");
    EXPECT_TRUE(tree_of(folder).empty());
    EXPECT_TRUE(progress().empty());
}

TEST_F(ImportFailures, ReferencedSourceIsNoImportTarget) {
    write_file(outside / "Folder" / "a.txt", "a");
    {
        db::Lease connection = pool.acquire();
        // The row is inserted directly with mode 'referenced' and the outside folder as its root.
        // Replacing `project` makes both import helpers aim at it.
        project = workspace::project_from_row(
            connection->exec(
                R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Src', 'src-abcdefgh', 'referenced', $2) returning id, workspace_id, name, slug, mode, root_path, space_kind)",
                {db::param(workspace.id), db::param((outside / "Folder").string())}),
            0);
    }
    ipc::Answer folder_import = import_path(outside / "Folder");
    EXPECT_FALSE(folder_import.ok);
    EXPECT_EQ(folder_import.value, "import target must be a managed project");
    ipc::Answer bytes_import = import_bytes("x.txt", Json::array({Json::array({"", byte_array("x")})}));
    EXPECT_EQ(bytes_import.value, "import target must be a managed project");
    EXPECT_EQ(tree_of(outside / "Folder"), std::set<std::string>{"a.txt"});
    // A folder named after the slug is where a managed project would live, and the refused import
    // must not create one.
    EXPECT_FALSE(fs::exists(root / "src-abcdefgh"));
}

// The link stands inside the project and leads out of it, so a plain write below it would land in
// `elsewhere`.
TEST_F(ImportLinks, LinkedDestinationFolderIsRefusedAndNothingLandsOutside) {
    fs::path elsewhere = base / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, folder / "linked");
    write_file(outside / "a.txt", "a");
    // The second destination has the link in the middle of its path, so each folder on the way has
    // to be looked at. Both answers name the link itself and not the full destination.
    for (const char* dest_dir : {"linked", "linked/deeper"}) {
        ipc::Answer answer = import_path(outside / "a.txt", dest_dir);
        EXPECT_FALSE(answer.ok) << dest_dir;
        EXPECT_EQ(answer.value, R"(import would write through a symbolic link: "linked")") << dest_dir;
    }
    EXPECT_TRUE(tree_of(elsewhere).empty());
    EXPECT_EQ(commits(), 0);
}

TEST_F(ImportLinks, DanglingLinkAtTheFreeNameIsNotWrittenThrough) {
    // A link that leads nowhere counts as a free name, so the import would otherwise create
    // the file it points at, outside the project.
    fs::create_symlink(base / "created-outside.md", folder / "notes.md");
    ipc::Answer answer = import_bytes("notes.md", Json::array({Json::array({"", byte_array("x")})}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, R"(import would write through a symbolic link: "notes.md")");
    EXPECT_FALSE(fs::exists(base / "created-outside.md"));
    // The refusal leaves the link as it was, neither replaced by a file nor removed.
    EXPECT_TRUE(fs::is_symlink(folder / "notes.md"));
}

}  // namespace
}  // namespace pelko
