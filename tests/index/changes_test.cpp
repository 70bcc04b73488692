/*
 * Drives the watcher's change and delete calls against a git repository and a fresh database, and
 * checks each result on both sides: the row in the files table and what HEAD holds. A test writes
 * a file, reports its path, then compares the outcome, the row, the commit and the marks sent to
 * the sync channel. That channel is shared by the process, so the fixture installs it before a
 * test and removes it afterwards. Reading the marks empties it, and tests that care only about
 * later marks drain it first. Grouped changes go through a ChangeRun, which gives its outcomes by
 * callback once it lets its lock go.
 */
#include "index/changes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "index/watcher.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Kind = watcher::ChangeOutcome::Kind;

// Binary units, because the limits tried below are whole multiples of them: 5 * MIB is 5,242,880
// bytes, and the 26,214,400 used for Markdown is 25 * MIB.
constexpr std::uint64_t MIB = 1'048'576;
constexpr std::uint64_t GIB = 1'073'741'824;

using test::read_file;
using test::write_file;

// A file of `size` zero bytes that takes no room on disk, so the 1 GiB limits cost nothing
// but the time to hash them.
void write_sparse(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    // Truncating first matters when the path already holds text: the old bytes are dropped, so the
    // file reads as zeros from its first byte and matches sha256_of_zeros.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A fatal assertion in a helper returns from the helper only. The calling test is marked as
    // failed but goes on.
    ASSERT_GE(fd, 0);
    // Growing a file this way leaves a hole that reads as zeros, without a single write.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// The SHA-256 of `size` zero bytes, worked out here rather than by the code under test.
std::string sha256_of_zeros(std::uint64_t size) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    // One buffer of a mebibyte is hashed again and again, so a size of 1 GiB needs no more memory
    // than a small one.
    std::vector<unsigned char> zeros(MIB, 0);
    for (std::uint64_t left = size; left > 0;) {
        // The last round takes only what is left: for 5 MiB and one byte there are five full
        // chunks and then a chunk of 1.
        std::uint64_t chunk = std::min<std::uint64_t>(left, zeros.size());
        EVP_DigestUpdate(context, zeros.data(), chunk);
        left -= chunk;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first, in lower case: 0xe3 gives "e" and then "3". The stored
        // hashes are compared as text, so case and order both count.
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0f];
    }
    return hex;
}

// The exact text expected in the repository in place of an offloaded file. It is compared byte for
// byte, final newline included. With a 64-digit hash and the size 42 it is 15 + 72 + 8 = 95 bytes
// long.
std::string pointer_text(const std::string& sha256, std::uint64_t size) {
    return "tavlin-blob v1\nsha256 " + sha256 + "\nsize " + std::to_string(size) + "\n";
}

// Empty lines are dropped, so the empty output of a clean git status becomes an empty list.
// Callers that take the first line use at(0), which throws on an empty list instead of reading
// past it.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// The front matter already has an id, so indexing leaves the text alone and the committed bytes
// can be compared with this constant.
const std::string PAGE = "---\nid: 01J0000000000000000000PAGE\ntitle: Plan\n---\n\nThe plan.\n";

// A workspace folder with one managed project "notes" (its own repository, no commit yet), and
// the sync channel installed so the marks of the write path can be seen.
class WritePath : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("write_path"));
        root = test::temp_dir("write_path");
        {
            // The lease ends with this block, which gives the connection back before
            // ensure_project asks the pool for one.
            db::Lease connection = pool.acquire();
            workspace = workspace::workspace_from_row(
                connection->exec(
                    R"(insert into workspaces (name, root_path) values ('W', $1) returning id, organization_id, name, root_path)",
                    {db::param(root.string())}),
                0);
        }
        project = workspace::ensure_project(pool, workspace.id, "Notes", "notes");
        folder = root / "notes";
        // Gives nothing when a channel is already installed. Stopping here points at the earlier
        // test instead of letting its marks confuse this one.
        std::optional<sync::SyncReceiver> installed = sync::install_sync_channel();
        ASSERT_TRUE(installed) << "another test left the sync channel installed";
        receiver.emplace(std::move(*installed));
    }

    // GoogleTest also calls this after a fatal failure in the test body, so a failed test does not
    // leave the channel behind for the next SetUp.
    void TearDown() override { sync::uninstall_sync_channel(); }

    // The change call takes a path relative to the workspace, so the project's slug is put in
    // front. The delete calls take the project and a path relative to it.
    watcher::ChangeOutcome change(const std::string& rel_path) {
        return watcher::process_change(pool, workspace, author, "notes/" + rel_path);
    }

    // The file goes from disk before the call, as when a deletion is noticed after the fact.
    // fs::remove only returns false for a missing file, so this can be called twice for one path.
    void remove(const std::string& rel_path) {
        fs::remove(folder / rel_path);
        watcher::process_delete(pool, workspace, project, author, rel_path);
    }

    std::pair<int, std::string> git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", folder.string()});
        return test::run_git(args);
    }

    // Before the first commit HEAD names nothing and git fails, which counts as zero here. This
    // lets tests assert that a fresh repository is still without commits.
    int commits() {
        auto [status, out] = git({"rev-list", "--count", "HEAD"});
        return status == 0 ? std::stoi(out) : 0;
    }

    std::string head() { return lines(git({"rev-parse", "HEAD"}).second).at(0); }

    // Newest first, as git log prints them, so element 0 is the latest commit and expected lists
    // read backwards in time.
    std::vector<std::string> subjects() { return lines(git({"log", "--format=%s"}).second); }

    // What HEAD's tree holds at the path, or none.
    std::optional<std::string> committed(const std::string& rel_path) {
        auto [status, out] = git({"show", "HEAD:" + rel_path});
        if (status != 0) return std::nullopt;
        return out;
    }

    // Asks git for the size of the stored object, so a file of 25 MiB is checked without reading
    // it back. For an offloaded file this would be the size of the pointer.
    std::optional<std::string> committed_size(const std::string& rel_path) {
        auto [status, out] = git({"cat-file", "-s", "HEAD:" + rel_path});
        if (status != 0) return std::nullopt;
        return lines(out).at(0);
    }

    // The project ids of every mark sent since the last call.
    std::vector<std::string> touches() {
        // A timeout of zero takes what is already queued and does not wait. A message that is not
        // a Touch makes std::get throw, so an unexpected kind fails the test.
        std::vector<std::string> ids;
        while (std::optional<sync::SyncMsg> message = receiver->recv_for(std::chrono::milliseconds(0))) {
            ids.push_back(std::get<sync::Touch>(*message).project_id);
        }
        return ids;
    }

    std::optional<watcher::IndexedFile> row(const std::string& rel_path) {
        return watcher::get_indexed_file(pool, project.id, rel_path);
    }

    // Nothing comes back both when there is no row and when the row has no reason, so tests that
    // need to tell them apart also look at the row.
    std::optional<std::string> reason_of(const std::string& rel_path) {
        db::Lease connection = pool.acquire();
        db::Result result =
            connection->exec(R"(select local_only_reason from files where project_id = $1 and rel_path = $2)",
                             {db::param(project.id), db::param(rel_path)});
        return result.rows() == 0 ? std::nullopt : result.get(0, 0);
    }

    std::int64_t count(std::string_view sql) {
        db::Lease connection = pool.acquire();
        return connection->exec(sql, {db::param(project.id)}).int64(0, 0);
    }

    // Counted through the file's row, so the result is also 0 when the row itself is gone.
    std::int64_t pages_of(const std::string& rel_path) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(
                R"(select count(*) from pages p join files f on f.id = p.file_id where f.project_id = $1 and f.rel_path = $2)",
                {db::param(project.id), db::param(rel_path)})
            .int64(0, 0);
    }

    // The value a local-only row holds in place of a content hash: size and modification time in
    // whole seconds, so a file of 5 bytes changed at 1700000000 gives "local:5:1700000000". The
    // contents play no part in it.
    std::string local_stamp(const std::string& rel_path) {
        struct stat info {};
        ::stat((folder / rel_path).c_str(), &info);
        return "local:" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec);
    }

    // Commits a file straight through the commit layer, as an earlier run or a pull would have.
    std::string commit_directly(const std::string& rel_path) {
        // Goes past process_change, so HEAD gets the file while the files table learns nothing of
        // it. Tests use this gap to build a row that is stale or absent.
        git::Repository repo = git::open(folder);
        return watcher::commit_path(*repo, rel_path, {author.name, author.email});
    }

    db::Pool pool;
    fs::path root;
    fs::path folder;
    workspace::Workspace workspace;
    workspace::Project project;
    // The name and email are what the commits carry as their author; the first change test reads
    // them back from the log.
    identity::User author{"", std::nullopt, "Ann", "ann@example.com"};
    // Empty until SetUp has taken the channel, since a receiver exists only as the result of
    // installing it. It outlives TearDown and goes with the fixture.
    std::optional<sync::SyncReceiver> receiver;
};

// The subclasses add nothing; they give each group of tests its own name over the same fixture.
class Change : public WritePath {};
class Delete : public WritePath {};
class LocalOnly : public WritePath {};

// The first call has to leave a commit, a row, a page and exactly one mark. The second, with the
// same bytes on disk, must leave none of these, or repeated events for one save would pile up
// commits.
TEST_F(Change, CommitsIndexesAndTouchesOnceThenFindsTheSameContentUnchanged) {
    write_file(folder / "docs/Q3 plan.md", PAGE);

    watcher::ChangeOutcome first = change("docs/Q3 plan.md");

    ASSERT_EQ(first.kind, Kind::Indexed);
    EXPECT_EQ(first.file.project_id, project.id);
    EXPECT_EQ(first.file.rel_path, "docs/Q3 plan.md");
    EXPECT_EQ(first.file.content_hash, watcher::hash_content(PAGE));
    EXPECT_EQ(first.file.last_commit, head());
    EXPECT_FALSE(first.file.local_only);
    EXPECT_EQ(first.file.blob_sha256, std::nullopt);
    // The whole record is compared, so what the caller is handed is exactly what was stored.
    EXPECT_EQ(row("docs/Q3 plan.md"), first.file);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"pelko: update docs/Q3 plan.md"}));
    EXPECT_EQ(committed("docs/Q3 plan.md"), PAGE);
    EXPECT_EQ(lines(git({"log", "--format=%an <%ae>"}).second).at(0), "Ann <ann@example.com>");
    EXPECT_EQ(pages_of("docs/Q3 plan.md"), 1);
    EXPECT_EQ(touches(), (std::vector<std::string>{project.id}));

    watcher::ChangeOutcome second = change("docs/Q3 plan.md");

    EXPECT_EQ(second.kind, Kind::Unchanged);
    EXPECT_EQ(second.file, first.file);
    EXPECT_EQ(commits(), 1);
    EXPECT_TRUE(touches().empty());
}

class Run : public WritePath {};

// A run that indexes its commits together answers Committed, writes no row before HEAD holds the
// file's commit, and once it lets the lock go every file has its commit (one each, in order), its
// row and its page, and its outcome is given with the row already written.
TEST_F(Run, CommitsHeldInMemoryAreIndexedOnceTheyAreInTheHistory) {
    // Three depths, so the commits have to build the root folder's tree, a subfolder's and a
    // nested one's.
    const std::vector<std::string> paths = {"a.md", "docs/b.md", "docs/deep/c.md"};
    std::vector<watcher::ChangeOutcome> given;
    {
        // The row is looked up inside the callback, at the moment the outcome is given. A check
        // after the run could not show which of the two came first.
        watcher::ChangeRun run(pool, workspace, project, author, [&](const watcher::ChangeOutcome& outcome) {
            EXPECT_EQ(row(outcome.file.rel_path), outcome.file);
            given.push_back(outcome);
        });
        for (std::size_t i = 0; i < paths.size(); ++i) {
            write_file(folder / paths[i], "---\nid: 01J00000000000000000000RUN" + std::to_string(i) +
                                              "\ntitle: T\n---\n\nBody.\n");
            EXPECT_EQ(run.change("notes/" + paths[i]).kind, Kind::Committed);
            // Committed means held in memory only. A row now would name a commit that nobody else
            // can find in the repository yet.
            EXPECT_EQ(row(paths[i]), std::nullopt);
        }
        EXPECT_TRUE(given.empty());
    }
    // The block above ends the run, and its destruction lets the lock go and finishes the work.
    // The results can be checked only from here on.
    ASSERT_EQ(given.size(), paths.size());
    EXPECT_EQ(subjects(), (std::vector<std::string>{"pelko: update docs/deep/c.md", "pelko: update docs/b.md",
                                                    "pelko: update a.md"}));
    std::vector<std::string> ids = lines(git({"log", "--format=%H"}).second);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(given[i].kind, Kind::Indexed);
        // The log is newest first while the paths are in commit order, so the index is turned
        // round: with three files, a.md at 0 has the commit at 2.
        EXPECT_EQ(given[i].file.last_commit, ids.at(paths.size() - 1 - i));
        EXPECT_EQ(pages_of(paths[i]), 1);
    }
    // An empty status shows that git's index and the working files agree with the new HEAD, even
    // though the commits were first made in memory. The strict check then reads the objects
    // themselves.
    EXPECT_EQ(lines(git({"status", "--porcelain"}).second), std::vector<std::string>{});
    EXPECT_EQ(git({"fsck", "--strict"}).first, 0);
    // Three commits but a single mark: the project is announced once for the whole hold.
    EXPECT_EQ(touches(), (std::vector<std::string>{project.id}));
}

// Halfway through a hold of the lock the files committed so far are published and their rows
// written while the run goes on committing: a row never claims a commit the history on disk does not
// hold, the files after the halfway point have neither, and no outcome is given before the run
// lets the lock go, when every file has its row, its page and its commit.
TEST_F(Run, RowsOfTheFirstHalfOfAHoldAreWrittenWhileTheRestCommits) {
    const std::vector<std::string> paths = {"a.md", "b.md", "docs/c.md", "docs/d.md"};
    auto write = [&](std::size_t i) {
        write_file(folder / paths[i],
                   "---\nid: 01J00000000000000000000HLF" + std::to_string(i) + "\ntitle: T\n---\n\nBody.\n");
    };
    // Every row written so far claims a commit that HEAD on disk holds.
    auto rows_claim_the_history = [&] {
        for (const std::string& path : paths) {
            std::optional<watcher::IndexedFile> indexed = row(path);
            // A file without a row is fine at this point; the rule is only about rows that exist.
            if (!indexed) continue;
            SCOPED_TRACE(path);
            ASSERT_TRUE(indexed->last_commit);
            // Exit code 0 means the commit can be reached from HEAD, and a commit counts as its
            // own ancestor, so the newest one passes as well.
            EXPECT_EQ(git({"merge-base", "--is-ancestor", *indexed->last_commit, "HEAD"}).first, 0);
        }
    };
    std::vector<watcher::ChangeOutcome> given;
    {
        watcher::ChangeRun run(pool, workspace, project, author, [&](const watcher::ChangeOutcome& outcome) {
            EXPECT_EQ(row(outcome.file.rel_path), outcome.file);
            given.push_back(outcome);
        });
        // Taken before the first change, so the time measured is never shorter than the hold
        // itself. Being under the limit below then proves that the hold had not ended.
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < 2; ++i) {
            write(i);
            EXPECT_EQ(run.change("notes/" + paths[i]).kind, Kind::Committed);
        }
        // Past half of the shortest hold, and short of its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(140));
        // The first change made past the halfway point still goes with the first half: rows 0 to 2
        // are expected early. The next change, index 3, stays in memory.
        write(2);
        EXPECT_EQ(run.change("notes/" + paths[2]).kind, Kind::Committed);
        write(3);
        EXPECT_EQ(run.change("notes/" + paths[3]).kind, Kind::Committed);
        rows_claim_the_history();
        // On a machine slow enough to outlast the hold, the run let the lock go in between.
        if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(240)) {
            // Rows of the first half are written while the run goes on, so the third one is waited
            // for and not read at once.
            EXPECT_TRUE(test::eventually([&] { return row(paths[2]).has_value(); }, std::chrono::seconds(10)));
            rows_claim_the_history();
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(committed(paths[i]), read_file(folder / paths[i]));
            EXPECT_EQ(row(paths[3]), std::nullopt);
            EXPECT_EQ(committed(paths[3]), std::nullopt);
            // Three files already have their rows, yet their outcomes are held back until the lock
            // is let go.
            EXPECT_TRUE(given.empty());
        }
    }
    ASSERT_EQ(given.size(), paths.size());
    std::vector<std::string> ids = lines(git({"log", "--format=%H"}).second);
    ASSERT_EQ(ids.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(given[i].file.last_commit, ids.at(paths.size() - 1 - i));
        EXPECT_EQ(pages_of(paths[i]), 1);
    }
    EXPECT_EQ(lines(git({"status", "--porcelain"}).second), std::vector<std::string>{});
    EXPECT_EQ(git({"fsck", "--strict"}).first, 0);
}

// Rows read ahead give each change the outcome its own read would: an indexed file unchanged, an
// edited one and a new one committed. A row read ahead serves only the hold it was read in: a file
// indexed by another change once the run let the lock go is found unchanged, not committed again.
TEST_F(Run, RowsReadAheadGiveTheOutcomesOfRowsReadOneByOne) {
    for (const char* path : {"same.md", "edited.md"}) {
        // Each file's text is its own path, which makes the contents different from each other and
        // easy to recognise.
        write_file(folder / path, path);
        ASSERT_EQ(change(path).kind, Kind::Indexed);
    }
    write_file(folder / "edited.md", "edited, again");
    write_file(folder / "new.md", "new");
    write_file(folder / "later.md", "later");
    const int before = commits();
    std::vector<std::string> asked;
    {
        watcher::ChangeRun run(pool, workspace, project, author, [](const watcher::ChangeOutcome&) {});
        // The run calls this when it wants to know which rows to read, and each call is counted.
        // The last two paths lie outside the project; they must neither break the read nor disturb
        // the others.
        run.read_ahead([&] {
            asked.push_back("asked");
            return std::vector<std::string>{"notes/same.md",  "notes/edited.md", "notes/new.md",
                                            "notes/later.md", "other/x.md",      "notes/../x.md"};
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(run.change("notes/same.md").kind, Kind::Unchanged);
        EXPECT_EQ(run.change("notes/edited.md").kind, Kind::Committed);
        EXPECT_EQ(run.change("notes/new.md").kind, Kind::Committed);
        // A hold ends a quarter of a second after it began, and the next one reads again: on a
        // machine slow enough for the three changes to outlast it, one read is not asked of it.
        if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(250)) {
            EXPECT_EQ(asked.size(), 1u) << "one read took every row along";
        }
        // The row of later.md was read as absent in the hold that ends here. The plain change then
        // commits and indexes the file, so a run that still trusted its old read would commit it a
        // second time.
        run.release();
        ASSERT_EQ(change("later.md").kind, Kind::Indexed);
        EXPECT_EQ(run.change("notes/later.md").kind, Kind::Unchanged);
    }
    // Three commits came on top: edited.md, new.md and later.md. The unchanged file and the second
    // look at later.md added none.
    EXPECT_EQ(commits(), before + 3);
    EXPECT_EQ(row("edited.md")->content_hash, watcher::hash_content("edited, again"));
    EXPECT_EQ(row("new.md")->content_hash, watcher::hash_content("new"));
}

// Another process commits while the run holds commits in memory: they cannot reach the history
// on top of it, so each of those files is committed again the ordinary way, one commit each, and
// indexed with the commit the history holds.
TEST_F(Run, HeadMovedMeanwhileCommitsTheFilesAgainOneEach) {
    std::vector<watcher::ChangeOutcome> given;
    std::vector<std::string> failed;
    {
        // The second callback receives the paths that could not be committed. It must stay silent
        // here, since moving HEAD is a case the run recovers from by itself.
        watcher::ChangeRun run(
            pool, workspace, project, author,
            [&](const watcher::ChangeOutcome& outcome) { given.push_back(outcome); },
            [&](const std::string& path) { failed.push_back(path); });
        for (const char* path : {"a.md", "b.md", "c.md"}) {
            write_file(folder / path, path);
            EXPECT_EQ(run.change(std::string("notes/") + path).kind, Kind::Committed);
        }
        write_file(folder / "theirs.md", "theirs");
        ASSERT_EQ(git({"add", "theirs.md"}).first, 0);
        // Name and email are given on the command line, so the commit does not depend on the git
        // settings of the machine.
        ASSERT_EQ(git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "theirs"})
                      .first,
                  0);
    }
    EXPECT_TRUE(failed.empty());
    ASSERT_EQ(given.size(), 3u);
    const std::vector<std::string> all = subjects();
    for (const char* path : {"a.md", "b.md", "c.md"}) {
        SCOPED_TRACE(path);
        // Exactly one commit per file: none lost with the commits held in memory, and none made
        // twice by the second attempt. Their order is left open.
        EXPECT_EQ(std::count(all.begin(), all.end(), std::string("pelko: update ") + path), 1);
        EXPECT_EQ(committed(path), path);
        std::optional<watcher::IndexedFile> indexed = row(path);
        ASSERT_TRUE(indexed && indexed->last_commit);
        // The ids made in memory never entered the history, so a row that kept one of them would
        // fail here.
        EXPECT_EQ(git({"merge-base", "--is-ancestor", *indexed->last_commit, "HEAD"}).first, 0);
    }
    EXPECT_EQ(committed("theirs.md"), "theirs");
    EXPECT_EQ(lines(git({"status", "--porcelain"}).second), std::vector<std::string>{});
    EXPECT_EQ(git({"fsck", "--strict"}).first, 0);
}

// These paths are no error, only of no interest, so each one must come back as Skipped without a
// row, a commit or a mark.
TEST_F(Change, SkipsWhatIsNoRegularFileOfAManagedProject) {
    write_file(root / "nobody/a.md", PAGE);
    fs::create_directories(folder / "docs");
    write_file(folder / "node_modules/x.js", "x");
    write_file(folder / "lib/__pycache__/m.pyc", "x");
    write_file(folder / ".DS_Store", "x");
    write_file(folder / "docs/Thumbs.db", "x");
    write_file(folder / "pulled.bin", pointer_text(std::string(64, 'a'), 7 * MIB));
    write_file(folder / "pulled-crlf.bin",
               "tavlin-blob v1\r\nsha256 " + std::string(64, 'b') + "\r\nsize 9\r\n");
    // The file really exists, so the project's mode is the only thing left that can cause the
    // skip.
    write_file(root / "ref/a.md", PAGE);
    {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Ref', 'ref', 'referenced', $2))",
            {db::param(workspace.id), db::param((root / "ref").string())});
    }
    const char* cases[] = {
        "nobody/a.md",       // no project has this slug
        "notes/docs",        // a folder
        "notes/missing.md",  // nothing there
        "ref/a.md",          // a referenced project
        "notes/node_modules/x.js",
        "notes/lib/__pycache__/m.pyc",
        "notes/.DS_Store",
        "notes/docs/Thumbs.db",
        "notes/pulled.bin",  // a pointer whose bytes have not arrived
        "notes/pulled-crlf.bin",
        "",
    };
    for (const char* rel_path : cases) {
        SCOPED_TRACE(rel_path);
        EXPECT_EQ(watcher::process_change(pool, workspace, author, rel_path).kind, Kind::Skipped);
    }
    db::Lease connection = pool.acquire();
    // Counted over the whole table and not for one project, because some of the paths lie outside
    // the managed project.
    EXPECT_EQ(connection->exec(R"(select count(*) from files)").int64(0, 0), 0);
    EXPECT_EQ(commits(), 0);
    EXPECT_TRUE(touches().empty());
}

// Each file decides its own form by its name and size: committed whole, offloaded behind a
// pointer, or kept on this machine only.
TEST_F(Change, NameAndSizeDecideTheFormOfTheFile) {
    enum class Form { Committed, Offloaded, Local };
    struct Case {
        const char* rel_path;
        std::uint64_t size;  // zero bytes, sparse; 0 means the text "x"
        Form form;
        const char* reason;
    };
    // The sizes sit on both sides of each limit. Markdown is committed up to 25 MiB and is local
    // beyond it, never offloaded. Other files are committed up to 5 MiB, offloaded up to and
    // including 1 GiB, and local above that. The names are near misses: app.env is no secret while
    // .env is, and channels/ counts only at the top of the project. A plain file called
    // node_modules is committed, unlike the contents of such a folder. For huge/.env two reasons
    // apply, and the size wins.
    const Case cases[] = {
        {"node_modules", 0, Form::Committed, nullptr},
        {".envrc", 0, Form::Committed, nullptr},
        {"app.env", 0, Form::Committed, nullptr},
        {"channels.md", 0, Form::Committed, nullptr},
        {"docs/channels/x.md", 0, Form::Committed, nullptr},
        {".env", 0, Form::Local, "secret"},
        {"config/.env.local", 0, Form::Local, "secret"},
        {"channels/general/transcript.md", 0, Form::Local, "derived"},
        {"big.md", 26'214'400, Form::Committed, nullptr},
        {"bigger.md", 26'214'401, Form::Local, "oversize"},
        {"five.bin", 5 * MIB, Form::Committed, nullptr},
        {"five-and-one.bin", 5 * MIB + 1, Form::Offloaded, nullptr},
        {"five-and-one.md", 5 * MIB + 1, Form::Committed, nullptr},
        {"ten.md", 10 * MIB, Form::Committed, nullptr},
        {"gib.bin", GIB, Form::Offloaded, nullptr},
        {"gib-and-one.bin", GIB + 1, Form::Local, "oversize"},
        {"huge/.env", 2 * GIB, Form::Local, "oversize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel_path);
        if (c.size == 0) {
            write_file(folder / c.rel_path, "x");
        } else {
            write_sparse(folder / c.rel_path, c.size);
        }
        const std::uint64_t size = c.size == 0 ? 1 : c.size;
        // All cases share one repository, so each is measured against the count just before it.
        const int before = commits();

        watcher::ChangeOutcome outcome = change(c.rel_path);

        EXPECT_EQ(outcome.file.rel_path, c.rel_path);
        EXPECT_EQ(row(c.rel_path), outcome.file);
        EXPECT_EQ(reason_of(c.rel_path), c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
        switch (c.form) {
            case Form::Committed:
                ASSERT_EQ(outcome.kind, Kind::Indexed);
                EXPECT_EQ(outcome.file.content_hash,
                          c.size == 0 ? watcher::hash_content("x") : sha256_of_zeros(size));
                EXPECT_EQ(outcome.file.blob_sha256, std::nullopt);
                // The stored object has the file's full size, which shows that the bytes
                // themselves were committed and no pointer took their place.
                EXPECT_EQ(committed_size(c.rel_path), std::to_string(size));
                break;
            case Form::Offloaded: {
                ASSERT_EQ(outcome.kind, Kind::Indexed);
                const std::string sha = sha256_of_zeros(size);
                // The row's hash is that of the real bytes. The pointer's own hash appears nowhere
                // in it, so a later change can be compared with the working file.
                EXPECT_EQ(outcome.file.content_hash, sha);
                EXPECT_EQ(outcome.file.blob_sha256, sha);
                // The change only records that a blob is needed; nothing has been uploaded at this
                // point.
                EXPECT_FALSE(outcome.file.blob_uploaded);
                EXPECT_EQ(committed(c.rel_path), pointer_text(sha, size));
                EXPECT_EQ(fs::file_size(folder / c.rel_path), size) << "the working file keeps its bytes";
                break;
            }
            case Form::Local:
                ASSERT_EQ(outcome.kind, Kind::LocalOnly);
                EXPECT_TRUE(outcome.file.local_only);
                // A stamp stands in for the hash, so a file of 2 GiB does not have to be read to
                // notice a change.
                EXPECT_EQ(outcome.file.content_hash, local_stamp(c.rel_path));
                EXPECT_EQ(outcome.file.last_commit, std::nullopt);
                EXPECT_EQ(committed(c.rel_path), std::nullopt);
                break;
        }
        if (c.form == Form::Local) {
            EXPECT_EQ(commits(), before);
            EXPECT_TRUE(touches().empty());
        } else {
            EXPECT_EQ(commits(), before + 1);
            EXPECT_EQ(subjects().at(0), std::string("pelko: update ") + c.rel_path);
            EXPECT_EQ(outcome.file.last_commit, head());
            // Each case drains the channel, so the one mark seen here belongs to this file alone.
            EXPECT_EQ(touches(), (std::vector<std::string>{project.id}));
        }
    }
}

// Two ways of just not being a pointer. The text is 95 bytes long, so 161 spaces bring it to 256,
// where the spaces spoil the form. 162 newlines bring it to 257, where the length alone rules it
// out. Both must be committed as they are, not skipped.
TEST_F(Change, PointerTextPaddedPast256BytesIsOrdinaryContent) {
    const std::string text = pointer_text(std::string(64, 'c'), 42);
    const std::string padded = text + std::string(257 - text.size(), '\n');
    write_file(folder / "exactly.bin", text + std::string(256 - text.size(), ' '));
    write_file(folder / "padded.bin", padded);

    EXPECT_EQ(change("exactly.bin").kind, Kind::Indexed) << "trailing spaces make no pointer";
    watcher::ChangeOutcome outcome = change("padded.bin");

    ASSERT_EQ(outcome.kind, Kind::Indexed);
    EXPECT_EQ(committed("padded.bin"), padded);
    EXPECT_EQ(outcome.file.blob_sha256, std::nullopt);
}

// One file of each form: committed, offloaded and local. The first is recognised by its hash, the
// second by the hash of the full bytes behind the pointer, the last by its stamp.
TEST_F(Change, SecondCallFindsEveryFormUnchangedWithoutCommitOrTouch) {
    write_file(folder / "a.md", PAGE);
    write_sparse(folder / "video.bin", 6 * MIB);
    write_file(folder / ".env", "KEY=1");
    for (const char* rel_path : {"a.md", "video.bin", ".env"})
        ASSERT_NE(change(rel_path).kind, Kind::Unchanged);
    // Throws away the marks of the first round, so the check at the end sees only those of the
    // second.
    touches();
    const int before = commits();

    for (const char* rel_path : {"a.md", "video.bin", ".env"}) {
        SCOPED_TRACE(rel_path);
        // Read before the repeated call, so that a row rewritten with other values would be
        // noticed.
        std::optional<watcher::IndexedFile> stored = row(rel_path);
        watcher::ChangeOutcome again = change(rel_path);
        EXPECT_EQ(again.kind, Kind::Unchanged);
        EXPECT_EQ(again.file, stored);
    }
    EXPECT_EQ(commits(), before);
    EXPECT_TRUE(touches().empty());
}

// A failure between the commit and the row write leaves HEAD holding the content while the
// row names something else; the next call repairs the row without a second commit.
TEST_F(Change, ContentAlreadyInHeadGetsItsRowWithoutANewCommit) {
    write_file(folder / "a.md", PAGE);
    const std::string commit = commit_directly("a.md");
    // The hash and the commit id are made up and match nothing, so the row cannot pass for
    // current.
    watcher::upsert_file(pool, project.id, "a.md", std::string(64, 'e'), std::string(40, '1'));

    watcher::ChangeOutcome outcome = change("a.md");

    ASSERT_EQ(outcome.kind, Kind::Indexed);
    EXPECT_EQ(outcome.file.last_commit, commit);
    EXPECT_EQ(outcome.file.content_hash, watcher::hash_content(PAGE));
    EXPECT_EQ(commits(), 1);
    // No commit was needed, but the row changed, so the project is still announced.
    EXPECT_EQ(touches(), (std::vector<std::string>{project.id}));
}

// A run killed between a commit and its row leaves the row naming the content before; the file
// put back to that content (an edit undone while nothing watched) matches the row but not HEAD.
// It is committed back, by a single change as by a sweep's run, and its row names that commit.
TEST_F(Change, ContentPutBackToWhatAStaleRowHoldsIsCommittedBackOverHead) {
    // Each way gets its own file, so the second pass does not start from what the first one
    // repaired.
    for (const bool in_run : {false, true}) {
        const std::string path = in_run ? "run.md" : "single.md";
        SCOPED_TRACE(path);
        write_file(folder / path, "first\n");
        ASSERT_EQ(change(path).kind, Kind::Indexed);
        write_file(folder / path, "second\n");
        // Now the row holds the hash of "first" while HEAD holds "second". Once the file is back
        // to "first", a comparison with the row alone would call it unchanged and leave the wrong
        // text in HEAD.
        commit_directly(path);
        write_file(folder / path, "first\n");

        if (in_run) {
            // The run ends with this branch, so its commit and row are in place before the checks
            // below.
            watcher::ChangeRun run(pool, workspace, project, author, [](const watcher::ChangeOutcome&) {});
            run.change("notes/" + path);
        } else {
            change(path);
        }

        EXPECT_EQ(committed(path), "first\n");
        std::optional<watcher::IndexedFile> indexed = row(path);
        ASSERT_TRUE(indexed);
        EXPECT_EQ(indexed->content_hash, watcher::hash_content("first\n"));
        EXPECT_EQ(indexed->last_commit, head());
        EXPECT_EQ(lines(git({"status", "--porcelain"}).second), std::vector<std::string>{});
    }
}

TEST_F(Change, ProjectFolderElsewhereMakesTheWorkspacePathOutsideTheProjectRoot) {
    const fs::path elsewhere = test::temp_dir("elsewhere");
    {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into projects (workspace_id, name, slug, root_path) values ($1, 'Moved', 'moved', $2))",
            {db::param(workspace.id), db::param(elsewhere.string())});
    }
    write_file(root / "moved/a.md", PAGE);

    try {
        watcher::process_change(pool, workspace, author, "moved/a.md");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "path outside the project root");
    }
    EXPECT_EQ(touches().size(), 0u);
}

// The path starts with a valid slug and still leads to a neighbouring folder once the dots are
// resolved. The target exists, so the refusal cannot come from a missing file.
TEST_F(Change, DotDotBelowTheProjectIsOutsideTheProjectRoot) {
    write_file(root / "other/a.md", PAGE);
    try {
        watcher::process_change(pool, workspace, author, "notes/../other/a.md");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "path outside the project root");
    }
    EXPECT_EQ(commits(), 0);
}

// Adoption writes an id and a type into the file on disk. The commit and the row's hash must both
// follow the rewritten text; with the old text in either, the event caused by the rewrite would
// look like one more change.
TEST_F(Change, SkillWithoutDocumentIdentityIsRewrittenAndTheRewriteCommitted) {
    const std::string skill = "---\nname: writer\ndescription: Writes things.\n---\n\nWrite well.\n";
    write_file(folder / "skills/writer/SKILL.md", skill);
    write_file(folder / ".agents/skills/tool/SKILL.md", skill);

    watcher::ChangeOutcome outcome = change("skills/writer/SKILL.md");

    ASSERT_EQ(outcome.kind, Kind::Indexed);
    const std::string on_disk = read_file(folder / "skills/writer/SKILL.md");
    EXPECT_NE(on_disk, skill);
    EXPECT_NE(on_disk.find("\nid: "), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find("type: skill"), std::string::npos) << on_disk;
    EXPECT_EQ(committed("skills/writer/SKILL.md"), on_disk);
    EXPECT_EQ(outcome.file.content_hash, watcher::hash_content(on_disk));
    EXPECT_EQ(change("skills/writer/SKILL.md").kind, Kind::Unchanged) << "the rewrite's own event";
    EXPECT_EQ(read_file(folder / "skills/writer/SKILL.md"), on_disk) << "adopted once";

    ASSERT_EQ(change(".agents/skills/tool/SKILL.md").kind, Kind::Indexed);
    EXPECT_EQ(read_file(folder / ".agents/skills/tool/SKILL.md"), skill) << "agent skills keep their text";
}

// A link inside the project may point at any file of the machine. Neither the offload branch
// (which hashes the file for the blob store) nor skill adoption (which rewrites the file) may act
// on what a link points at: the change is refused before either reads it.
TEST_F(Change, LinkToAFileOutsideTheProjectIsRefusedBeforeItIsHashedOrAdopted) {
    const fs::path outside = test::temp_dir("outside");
    const std::string skill = "---\nname: writer\ndescription: Writes things.\n---\n\nWrite well.\n";
    // At 6 MiB it is over the 5 MiB limit, so by name and size the link would take the offload
    // branch.
    write_sparse(outside / "video.bin", 6 * MIB);
    write_file(outside / "SKILL.md", skill);
    write_file(outside / "tools/SKILL.md", skill);
    fs::create_directories(folder / "skills/writer");
    fs::create_symlink(outside / "video.bin", folder / "video.bin");
    fs::create_symlink(outside / "SKILL.md", folder / "skills/writer/SKILL.md");
    // Here the last part of the path is an ordinary file and the link is the folder above it, so
    // looking at the file alone would not find it.
    fs::create_symlink(outside / "tools", folder / "skills/tools");
    struct Case {
        const char* rel_path;
        fs::path target;
    };
    const Case cases[] = {
        {"video.bin", outside / "video.bin"},                   // the offload branch
        {"skills/writer/SKILL.md", outside / "SKILL.md"},       // skill adoption
        {"skills/tools/SKILL.md", outside / "tools/SKILL.md"},  // below a linked folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel_path);
        try {
            change(c.rel_path);
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), std::string("refusing to commit symbolic link ") + c.rel_path);
        }
        // A row would be enough to start work on the linked file later, so the refusal has to come
        // before one is written.
        EXPECT_EQ(row(c.rel_path), std::nullopt) << "nothing queued for upload";
    }
    EXPECT_TRUE(fs::is_symlink(folder / "skills/writer/SKILL.md")) << "the link is not replaced";
    EXPECT_EQ(read_file(outside / "SKILL.md"), skill);
    EXPECT_EQ(read_file(outside / "tools/SKILL.md"), skill);
    EXPECT_EQ(commits(), 0);
    EXPECT_TRUE(touches().empty());
    db::Lease connection = pool.acquire();
    // Counted over the whole table, so a row stored under some other path would show up too.
    EXPECT_EQ(connection->exec(R"(select count(*) from files)").int64(0, 0), 0);
}

// Calls the commit layer itself, without process_change in front. The layer has to refuse the link
// on its own for callers that come to it directly.
TEST_F(Change, CommittingAPointerForALinkIsRefused) {
    const fs::path outside = test::temp_dir("outside");
    write_sparse(outside / "video.bin", 6 * MIB);
    fs::create_symlink(outside / "video.bin", folder / "video.bin");
    git::Repository repo = git::open(folder);

    EXPECT_THROW(watcher::commit_pointer(*repo, "video.bin", pointer_text(sha256_of_zeros(6 * MIB), 6 * MIB),
                                         {author.name, author.email}),
                 Error);

    EXPECT_EQ(commits(), 0);
    EXPECT_EQ(committed("video.bin"), std::nullopt);
}

// The file's form is decided anew at each change. The second commit replaces the pointer with the
// bytes, and the blob hash has to leave the row, or the file would still count as offloaded.
TEST_F(Change, OffloadedFileShrinkingBelowTheWindowCommitsItsBytes) {
    write_sparse(folder / "data.bin", 6 * MIB);
    ASSERT_EQ(change("data.bin").file.blob_sha256, sha256_of_zeros(6 * MIB));
    write_file(folder / "data.bin", "small now");

    watcher::ChangeOutcome outcome = change("data.bin");

    ASSERT_EQ(outcome.kind, Kind::Indexed);
    EXPECT_EQ(outcome.file.blob_sha256, std::nullopt);
    EXPECT_EQ(committed("data.bin"), "small now");
    EXPECT_EQ(commits(), 2);
}

TEST_F(LocalOnly, CommittedMarkdownGrowingPastItsLimitKeepsItsLastVersionInTheRepository) {
    write_file(folder / "notes.md", PAGE);
    ASSERT_EQ(change("notes.md").kind, Kind::Indexed);
    ASSERT_EQ(pages_of("notes.md"), 1);
    touches();
    // One byte over the 25 MiB limit for Markdown. The old text is gone from disk, so HEAD is now
    // the only place that still has it.
    write_sparse(folder / "notes.md", 26'214'401);

    watcher::ChangeOutcome outcome = change("notes.md");

    ASSERT_EQ(outcome.kind, Kind::LocalOnly);
    EXPECT_EQ(reason_of("notes.md"), "oversize");
    EXPECT_EQ(row("notes.md")->last_commit, std::nullopt);
    // The page goes along with the move to local-only, while HEAD keeps the earlier version.
    // Nothing is committed, so no mark is sent either.
    EXPECT_EQ(pages_of("notes.md"), 0);
    EXPECT_EQ(committed("notes.md"), PAGE);
    EXPECT_EQ(commits(), 1);
    EXPECT_TRUE(touches().empty());

    // Small again, the file takes the ordinary way: a commit on top of the old version, the reason
    // cleared and the page back.
    write_file(folder / "notes.md", PAGE + "More.\n");
    watcher::ChangeOutcome back = change("notes.md");

    ASSERT_EQ(back.kind, Kind::Indexed);
    EXPECT_FALSE(back.file.local_only);
    EXPECT_EQ(reason_of("notes.md"), std::nullopt);
    EXPECT_EQ(committed("notes.md"), PAGE + "More.\n");
    EXPECT_EQ(pages_of("notes.md"), 1);
    EXPECT_EQ(touches(), (std::vector<std::string>{project.id}));
}

// HEAD keeps the pointer to the 6 MiB version, but the row must drop both blob fields: they
// describe bytes that the working file no longer has.
TEST_F(LocalOnly, OffloadedFileGrowingPast1GiBLosesItsBlobMarkers) {
    write_sparse(folder / "disk.img", 6 * MIB);
    ASSERT_EQ(change("disk.img").kind, Kind::Indexed);
    write_sparse(folder / "disk.img", GIB + 1);

    watcher::ChangeOutcome outcome = change("disk.img");

    ASSERT_EQ(outcome.kind, Kind::LocalOnly);
    EXPECT_EQ(row("disk.img")->blob_sha256, std::nullopt);
    EXPECT_FALSE(row("disk.img")->blob_uploaded);
    EXPECT_EQ(committed("disk.img"), pointer_text(sha256_of_zeros(6 * MIB), 6 * MIB));
}

TEST_F(LocalOnly, FileWithALocalRowIsCommittedOnceTheReasonIsGone) {
    write_sparse(folder / "video.bin", 6 * MIB);
    // Plants a row that calls the file oversize, with a made-up stamp. At 6 MiB it is well inside
    // the offload range, so the decision must come from the file as it is now and not from the
    // stored reason.
    watcher::upsert_local_only(pool, project.id, "video.bin", "local:1:1", "oversize");

    watcher::ChangeOutcome outcome = change("video.bin");

    ASSERT_EQ(outcome.kind, Kind::Indexed);
    EXPECT_EQ(outcome.file.blob_sha256, sha256_of_zeros(6 * MIB));
    EXPECT_FALSE(row("video.bin")->local_only);
    EXPECT_EQ(committed("video.bin"), pointer_text(sha256_of_zeros(6 * MIB), 6 * MIB));
}

TEST_F(LocalOnly, NewModificationTimeOrSizeGivesANewStamp) {
    write_file(folder / ".env", "KEY=1");
    ASSERT_EQ(change(".env").kind, Kind::LocalOnly);
    // The access time is left alone and only the modification time is set. The contents stay the
    // same 5 bytes, so the new stamp comes from the time alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ".env").c_str(), times, 0), 0);

    watcher::ChangeOutcome touched = change(".env");

    ASSERT_EQ(touched.kind, Kind::LocalOnly);
    EXPECT_EQ(touched.file.content_hash, "local:5:1700000000");
    EXPECT_EQ(change(".env").kind, Kind::Unchanged);

    write_file(folder / ".env", "KEY=12");
    // Writing the file moved its time to now. Setting it back leaves the size, 5 to 6 bytes, as
    // the only difference.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ".env").c_str(), times, 0), 0);
    EXPECT_EQ(change(".env").file.content_hash, "local:6:1700000000");

    // A time before 1970 is negative, and the stamp holds 0 in its place: -5 gives "local:6:0".
    struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ".env").c_str(), before_epoch, 0), 0);
    EXPECT_EQ(change(".env").file.content_hash, "local:6:0");
    EXPECT_EQ(commits(), 0);
}

TEST_F(Delete, CommittedFileIsRemovedOnceAndASecondDeleteDoesNothing) {
    write_file(folder / "docs/a.md", PAGE);
    ASSERT_EQ(change("docs/a.md").kind, Kind::Indexed);

    remove("docs/a.md");

    EXPECT_EQ(row("docs/a.md"), std::nullopt);
    EXPECT_EQ(committed("docs/a.md"), std::nullopt);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"pelko: delete docs/a.md", "pelko: update docs/a.md"}));

    // File, row and entry in HEAD are all gone by now, so the repeated delete finds nothing to do.
    // The count stays at two: one update and one delete.
    EXPECT_NO_THROW(remove("docs/a.md"));
    EXPECT_EQ(commits(), 2);
}

// An unrelated file is committed first, so HEAD exists and the path is simply not in it. That
// file's row must survive the call.
TEST_F(Delete, FileNeverCommittedMakesNoCommit) {
    write_file(folder / "a.md", PAGE);
    ASSERT_EQ(change("a.md").kind, Kind::Indexed);

    EXPECT_NO_THROW(remove("never.md"));

    EXPECT_EQ(commits(), 1);
    EXPECT_TRUE(row("a.md"));
}

// With no row to go by, the delete has to look into HEAD itself. Trusting the table alone would
// leave the file in the repository.
TEST_F(Delete, CommittedFileWithoutARowIsStillRemovedFromTheRepository) {
    write_file(folder / "a.md", PAGE);
    commit_directly("a.md");

    remove("a.md");

    EXPECT_EQ(committed("a.md"), std::nullopt);
    EXPECT_EQ(subjects().at(0), "pelko: delete a.md");
}

TEST_F(Delete, LocalOnlyFileLosesItsRowWithoutTouchingTheRepository) {
    write_file(folder / ".env", "KEY=1");
    ASSERT_EQ(change(".env").kind, Kind::LocalOnly);

    remove(".env");

    EXPECT_EQ(row(".env"), std::nullopt);
    EXPECT_EQ(commits(), 0);

    // A project folder without a repository is no error for a local-only row.
    workspace::Project bare = project;
    // A copy of the project with the same id but another folder: the row is found by the id, while
    // the folder has no repository to open.
    bare.root_path = (root / "bare").string();
    fs::create_directories(root / "bare");
    watcher::upsert_local_only(pool, project.id, "config/.env.local", "local:1:1", "secret");
    EXPECT_NO_THROW(watcher::process_delete(pool, workspace, bare, author, "config/.env.local"));
    EXPECT_EQ(row("config/.env.local"), std::nullopt);
}

// A file committed before it became local-only still sits in HEAD; deleting it must take it
// out of the history's tip too, or every other machine would keep a file deleted here.
TEST_F(Delete, LocalOnlyFileStillInHeadHasItsRemovalCommitted) {
    write_file(folder / "notes.md", PAGE);
    ASSERT_EQ(change("notes.md").kind, Kind::Indexed);
    write_sparse(folder / "notes.md", 26'214'401);
    // The row now says local-only and names no commit, yet HEAD still holds the page from before.
    // The row alone would suggest that the repository needs no change.
    ASSERT_EQ(change("notes.md").kind, Kind::LocalOnly);

    remove("notes.md");

    EXPECT_EQ(row("notes.md"), std::nullopt);
    EXPECT_EQ(committed("notes.md"), std::nullopt);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"pelko: delete notes.md", "pelko: update notes.md"}));
}

TEST_F(Delete, FolderTakesItsFilesAndCollectionsButNotANeighbourWithTheSamePrefix) {
    // The neighbours are chosen to catch loose matching. docs2 begins with the same letters as
    // docs, and in an SQL LIKE pattern the underscore of my_notes stands for one arbitrary
    // character, so myXnotes would match as well.
    for (const char* rel_path :
         {"docs/a.md", "docs/sub/b.md", "docs2/c.md", "my_notes/a.md", "myXnotes/a.md"}) {
        write_file(folder / rel_path, std::string("# ") + rel_path + "\n");
        ASSERT_EQ(change(rel_path).kind, Kind::Indexed) << rel_path;
    }
    // This file has a row but was never in HEAD, so the folder's delete has to clear the table
    // beyond what the repository lists.
    write_file(folder / "docs/.env", "KEY=1");
    ASSERT_EQ(change("docs/.env").kind, Kind::LocalOnly);
    {
        db::Lease connection = pool.acquire();
        // Both the folder itself and a folder below it are collections, and both have to go.
        for (const char* dir : {"docs", "docs/tasks", "docs2", "my_notes", "myXnotes"}) {
            connection->exec(
                R"(insert into collections (project_id, rel_path, name, schema) values ($1, $2, $2, '{}'))",
                {db::param(project.id), db::param(dir)});
        }
    }
    const int before = commits();

    fs::remove_all(folder / "docs");
    watcher::process_delete_dir(pool, workspace, project, author, "docs");

    // One commit takes out the whole folder, however many files it held.
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(subjects().at(0), "pelko: delete dir docs");
    EXPECT_EQ(committed("docs/a.md"), std::nullopt);
    EXPECT_EQ(committed("docs/sub/b.md"), std::nullopt);
    EXPECT_TRUE(committed("docs2/c.md"));
    auto paths = [&] {
        std::vector<std::string> result;
        for (const watcher::IndexedFile& file : watcher::list_files(pool, project.id))
            result.push_back(file.rel_path);
        std::sort(result.begin(), result.end());
        return result;
    };
    EXPECT_EQ(paths(), (std::vector<std::string>{"docs2/c.md", "myXnotes/a.md", "my_notes/a.md"}));
    auto collections = [&] {
        db::Lease connection = pool.acquire();
        std::vector<std::string> result;
        // Byte order is asked for so that the result does not depend on the database's locale and
        // agrees with std::sort above: "X" comes before "_", so myXnotes precedes my_notes.
        db::Result rows = connection->exec(
            R"(select rel_path from collections where project_id = $1 order by rel_path collate "C")",
            {db::param(project.id)});
        for (int i = 0; i < rows.rows(); ++i) result.push_back(rows.text(i, 0));
        return result;
    };
    EXPECT_EQ(collections(), (std::vector<std::string>{"docs2", "myXnotes", "my_notes"}));

    fs::remove_all(folder / "my_notes");
    // A trailing slash names the same folder. It shows up only in the commit's subject, where the
    // path is kept as it was given.
    watcher::process_delete_dir(pool, workspace, project, author, "my_notes/");

    EXPECT_EQ(subjects().at(0), "pelko: delete dir my_notes/");
    EXPECT_TRUE(committed("myXnotes/a.md"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"docs2/c.md", "myXnotes/a.md"}));
    EXPECT_EQ(collections(), (std::vector<std::string>{"docs2", "myXnotes"}));

    const int after = commits();
    EXPECT_NO_THROW(watcher::process_delete_dir(pool, workspace, project, author, "docs"));
    EXPECT_EQ(commits(), after) << "nothing left to remove";
}

}  // namespace
}  // namespace pelko
