/*
 * Commits are written as raw bytes into a repository's object database and read twice, once by the
 * quick parse and once through libgit2, and the two answers are compared as text. commit_head
 * builds the bytes, write stores them, commit_outcome runs one read, and described_commit turns
 * its outcome into a line that can be compared and printed. The walk test instead builds a real
 * repository with the git command line and compares the object reader with the database object by
 * object. Order matters there: the reader must exist before the last repack, so that it meets a
 * pack it has not listed. At the end the packs alone rebuild the objects, and the hash of each
 * result is checked against its id.
 */
#include "index/history_objects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"

namespace pelko {
namespace {

using watcher::CommitRecord;

// No test writes an object under these ids. The commits merely name them in their headers, which
// works because git_odb_write stores bytes without following what they refer to.
constexpr const char* COMMIT_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr const char* COMMIT_PARENT = "1111111111111111111111111111111111111111";
constexpr const char* COMMIT_OTHER = "2222222222222222222222222222222222222222";

// An absent record is a result of its own, so that two reads which both refuse a commit compare as
// equal.
struct CommitOutcome {
    std::optional<CommitRecord> record;  // none: the read threw
};

// Runs one read on a record that already holds values and keeps a copy if it returns. Only Error
// counts as a refusal: an exception of another type leaves this function and fails the test.
template <class Read>
CommitOutcome commit_outcome(Read&& read) {
    CommitOutcome out;
    try {
        CommitRecord record;
        // Storage left over from another commit must not leak into the answer.
        record.parents.resize(3);
        // Together with the three zeroed parents this makes leftovers visible. A read that
        // appended its parents would describe three ids of zeros before the real ones, and one
        // that skipped an absent author would answer "stale" where the other answers an empty
        // name.
        record.author = "stale";
        read(record);
        out.record = record;
    } catch (const Error&) {
    }
    return out;
}

// Puts the fields in one fixed order on one line, so a single string comparison covers them
// together and a failure prints both commits in full. Text fields stand in brackets, which keeps
// spaces at their ends visible and lets a test look for a fragment such as "summary []".
std::string described_commit(const CommitOutcome& outcome) {
    if (!outcome.record) return "throws";
    const CommitRecord& r = *outcome.record;
    std::string out = "tree " + git::to_hex(r.tree) + " parents";
    for (const git_oid& parent : r.parents) out += " " + git::to_hex(parent);
    return out + " author [" + r.author + "] email [" + r.email + "] summary [" + r.summary + "] time " +
           std::to_string(r.time);
}

// Gives each test a fresh bare repository and a handle on its object database. TearDown runs
// before the members are destroyed, so the database handle is released while the repository is
// still open.
class CommitRead : public ::testing::Test {
protected:
    void SetUp() override {
        git::init();
        git_repository* raw = nullptr;
        git::check(git_repository_init(&raw, test::temp_dir("commit_read").c_str(), true));
        repo.reset(raw);
        git::check(git_repository_odb(&odb_raw, repo.get()));
    }
    void TearDown() override { git_odb_free(odb_raw); }

    // Stores the bytes as they are, under the id that git computes for them. The type is just a
    // label here and nothing is parsed, which is what lets malformed commits get in and be looked
    // up like good ones.
    git_oid write(const std::string& bytes) {
        git_oid id;
        git::check(git_odb_write(&id, odb_raw, bytes.data(), bytes.size(), GIT_OBJECT_COMMIT));
        return id;
    }

    git::Repository repo;
    git_odb* odb_raw = nullptr;
};

// Ends right after the committer line, without the empty line that closes the headers. A caller
// can therefore append more headers first, and adds "\n" and the message itself. The default
// committer's time is 1700000001, one second after COMMIT_AUTHOR's, so an expected time shows
// which of the two signatures it was read from.
std::string commit_head(const std::string& author,
                        const std::string& committer = "C O <c@example.com> 1700000001 -0200") {
    return std::string("tree ") + COMMIT_TREE + "\nparent " + COMMIT_PARENT + "\nauthor " + author +
           "\ncommitter " + committer + "\n";
}

const std::string COMMIT_AUTHOR = "A U Thor <a@example.com> 1700000000 +0100";

// Commits of every shape the rows meet, read by the quick parse and by libgit2's: the two answer
// alike, or both refuse the commit. `wanted` pins what the rows then hold.
TEST_F(CommitRead, OddCommitsAnswerAsLibgit2ParsesThem) {
    // One commit and what is known about its answer. `wanted` is a fragment looked for inside the
    // described commit, so a row can pin a single field, as in "time 5", or the refusal itself
    // with "throws".
    struct Case {
        const char* what;
        std::string bytes;
        const char* wanted;  // nullptr: only the two parses are compared
    };
    // Header lines that begin with a space continue the header above. The line holding a lone
    // space is thus still part of the signature, and the headers end at the first line that is
    // really empty.
    const std::string signature_block =
        "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n";
    // The embedded tag has header lines of its own, such as "type commit" and "tagger". The space
    // before each keeps them from being read as headers of the commit around them.
    const std::string tag_block =
        "mergetag object 3333333333333333333333333333333333333333\n type commit\n tag v1\n tagger T <t@x> 1 "
        "+0000\n "
        "\n message\n";
    // The strings with a NUL inside pass their length, 19 and 10 bytes, because a plain literal
    // would stop at the NUL. In the Latin-1 row the encoding header converts nothing: the name
    // that is not UTF-8 becomes empty, while each of the two bad bytes in the message becomes
    // U+FFFD. The times trace the number reader: "1e5" stops at the letter and gives 1,
    // 9223372036854775807 is the largest 64-bit value and is kept, and one more is refused.
    const std::vector<Case> cases = {
        {"plain", commit_head(COMMIT_AUTHOR) + "\nSubject line\n\nBody\n", nullptr},
        {"first commit, message without line end",
         std::string("tree ") + COMMIT_TREE + "\nauthor " + COMMIT_AUTHOR + "\ncommitter " + COMMIT_AUTHOR +
             "\n\nOnly",
         nullptr},
        {"merge",
         std::string("tree ") + COMMIT_TREE + "\nparent " + COMMIT_PARENT + "\nparent " + COMMIT_OTHER +
             "\nauthor " + COMMIT_AUTHOR + "\ncommitter " + COMMIT_AUTHOR + "\n\nMerge\n",
         nullptr},
        {"no author", std::string("tree ") + COMMIT_TREE + "\ncommitter " + COMMIT_AUTHOR + "\n\nx\n",
         nullptr},
        {"no committer", std::string("tree ") + COMMIT_TREE + "\nauthor " + COMMIT_AUTHOR + "\n\nx\n",
         nullptr},
        {"no tree", std::string("author ") + COMMIT_AUTHOR + "\ncommitter " + COMMIT_AUTHOR + "\n\nx\n",
         nullptr},
        {"two authors",
         std::string("tree ") + COMMIT_TREE + "\nauthor " + COMMIT_AUTHOR + "\nauthor B <b@x> 2 +0000" +
             "\ncommitter " + COMMIT_AUTHOR + "\n\nx\n",
         nullptr},
        {"signed", commit_head(COMMIT_AUTHOR) + signature_block + "\nSigned\n", nullptr},
        {"merge tag", commit_head(COMMIT_AUTHOR) + tag_block + "\nTagged merge\n", nullptr},
        {"encoding header, Latin-1 name and message",
         commit_head("J\xf6rg <j@example.com> 5 +0000") + "encoding ISO-8859-1\n\nGr\xfc\xdf\n",
         "author [] email [j@example.com] summary [Gr\xef\xbf\xbd\xef\xbf\xbd] time 1700000001"},
        {"invalid UTF-8 e-mail", commit_head("Name <\xff@example.com> 5 +0000") + "\nx\n", nullptr},
        {"padded name and e-mail", commit_head("  Name   <  mail@x  > 5 +0000") + "\nx\n", nullptr},
        {"no e-mail", commit_head("Name 5 +0000") + "\nx\n", nullptr},
        {"empty e-mail", commit_head("Name <> 5 +0000") + "\nx\n", nullptr},
        {"no name", commit_head("<a@x> 5 +0000") + "\nx\n", nullptr},
        {"no time", commit_head("Name <a@x>") + "\nx\n", nullptr},
        {"time not digits", commit_head(COMMIT_AUTHOR, "C <c@x> soon +0000") + "\nx\n", nullptr},
        {"malformed offset", commit_head(COMMIT_AUTHOR, "C <c@x> 77 +1") + "\nx\n", nullptr},
        {"brackets in the name", commit_head("A <b> C <a@x> 5 +0000") + "\nx\n", nullptr},
        {"NUL in the name", commit_head(std::string("Na\0me <a@x> 5 +0000", 19)) + "\nx\n", nullptr},
        {"summary over two lines", commit_head(COMMIT_AUTHOR) + "\nline one\nline two\n\nbody\n",
         "summary [line one line two]"},
        {"second line of spaces", commit_head(COMMIT_AUTHOR) + "\nline one\n   \nbody\n", nullptr},
        {"blank lines before the subject", commit_head(COMMIT_AUTHOR) + "\n\n\n\nSubject\n", nullptr},
        {"no message", commit_head(COMMIT_AUTHOR), "summary []"},
        {"empty message", commit_head(COMMIT_AUTHOR) + "\n", nullptr},
        {"headers cut without a line end", commit_head(COMMIT_AUTHOR) + "extra header", nullptr},
        {"whitespace around the subject", commit_head(COMMIT_AUTHOR) + "\n \t Subject \t\r\n\nbody", nullptr},
        {"spaces only", commit_head(COMMIT_AUTHOR) + "\n   \t\n", nullptr},
        {"NUL in the message", commit_head(COMMIT_AUTHOR) + std::string("\nSub\0ject\n", 10), nullptr},
        {"binary bytes in the subject", commit_head(COMMIT_AUTHOR) + "\n\x80\x81 caf\xc3\xa9 \xfe\n",
         nullptr},
        {"long time", commit_head(COMMIT_AUTHOR, "C <c@x> 99999999999 +0000") + "\nx\n", nullptr},
        {"time past 2038", commit_head(COMMIT_AUTHOR, "C <c@x> 4102444800 +0000") + "\nx\n",
         "time 4102444800"},
        {"time before 1970", commit_head(COMMIT_AUTHOR, "C <c@x> -5 +0000") + "\nx\n", "time -5"},
        {"time with a plus", commit_head(COMMIT_AUTHOR, "C <c@x> +5 +0000") + "\nx\n", "time 5"},
        {"time with leading zeros", commit_head(COMMIT_AUTHOR, "C <c@x> 0005 +0100") + "\nx\n", "time 5"},
        {"time of 18 digits", commit_head(COMMIT_AUTHOR, "C <c@x> 999999999999999999 +0000") + "\nx\n",
         "time 999999999999999999"},
        {"largest time", commit_head(COMMIT_AUTHOR, "C <c@x> 9223372036854775807 +0000") + "\nx\n",
         "time 9223372036854775807"},
        {"time past the largest", commit_head(COMMIT_AUTHOR, "C <c@x> 9223372036854775808 +0000") + "\nx\n",
         "throws"},
        {"time of 20 digits", commit_head(COMMIT_AUTHOR, "C <c@x> 12345678901234567890 +0000") + "\nx\n",
         "throws"},
        {"time not all digits", commit_head(COMMIT_AUTHOR, "C <c@x> 1e5 +0000") + "\nx\n", "time 1"},
        {"two spaces before the time", commit_head(COMMIT_AUTHOR, "C <c@x>  5 +0000") + "\nx\n", "time 5"},
        {"tab before the time", commit_head(COMMIT_AUTHOR, "C <c@x>\t5 +0000") + "\nx\n", "time 5"},
        {"no offset", commit_head(COMMIT_AUTHOR, "C <c@x> 5") + "\nx\n", "time 5"},
        {"offset out of range", commit_head(COMMIT_AUTHOR, "C <c@x> 5 +9999") + "\nx\n", "time 5"},
        {"short offset", commit_head(COMMIT_AUTHOR, "C <c@x> 5 +01") + "\nx\n", "time 5"},
        {"words after the offset", commit_head(COMMIT_AUTHOR, "C <c@x> 5 +0000 more") + "\nx\n", "time 5"},
        {"brackets in the committer", commit_head(COMMIT_AUTHOR, "C <x> D <c@x> 5 +0000") + "\nx\n",
         "time 5"},
        {"'>' in the author's e-mail", commit_head("A <a>b@x> 5 +0000") + "\nx\n", nullptr},
        {"CRLF line ends",
         "tree " + std::string(COMMIT_TREE) + "\r\nauthor " + COMMIT_AUTHOR + "\r\ncommitter " +
             COMMIT_AUTHOR + "\r\n\r\nx\r\n",
         "throws"},
        {"CRLF after the signatures", commit_head(COMMIT_AUTHOR + "\r", "C <c@x> 5 +0000\r") + "\r\nx\r\n",
         nullptr},
        {"tree id in capitals",
         "tree 4B825DC642CB6EB9A060E54BF8D69288FBEE4904\nauthor " + COMMIT_AUTHOR + "\ncommitter " +
             COMMIT_AUTHOR + "\n\nx\n",
         nullptr},
        {"short parent id", commit_head(COMMIT_AUTHOR) + "parent 1111\n\nx\n", nullptr},
        {"unknown headers before the message",
         commit_head(COMMIT_AUTHOR) + "x-custom one\n two\nencoding UTF-8\n\nSubject\n", "summary [Subject]"},
        {"octopus",
         std::string("tree ") + COMMIT_TREE + "\nparent " + COMMIT_PARENT + "\nparent " + COMMIT_OTHER +
             "\nparent " + COMMIT_PARENT + "\nparent " + COMMIT_OTHER + "\nauthor " + COMMIT_AUTHOR +
             "\ncommitter " + COMMIT_AUTHOR + "\n\nOctopus\n",
         nullptr},
        {"signature with an empty line inside",
         commit_head(COMMIT_AUTHOR) + "gpgsig -----BEGIN-----\n\n -----END-----\n\nSubject\n", nullptr},
    };
    // Made before the loop writes its first commit, so each quick read has to find an object newer
    // than the reader itself.
    const watcher::ObjectReader reader(*repo);
    for (const Case& c : cases) {
        const git_oid id = write(c.bytes);
        // Both reads get a record of their own from commit_outcome, so nothing that the first one
        // filled in can help the second.
        const CommitOutcome quick =
            commit_outcome([&](CommitRecord& r) { watcher::read_commit(reader, *repo, id, r); });
        const CommitOutcome library =
            commit_outcome([&](CommitRecord& r) { watcher::read_commit_by_library(*repo, id, r); });
        // An EXPECT rather than an ASSERT, so one differing shape does not hide the rows after it.
        EXPECT_EQ(described_commit(quick), described_commit(library)) << c.what;
        if (c.wanted != nullptr) {
            // Looking in the quick answer is enough, as the comparison above ties the library's
            // answer to it. Agreement alone would also hold if both were wrong in the same way,
            // which is why some rows pin the value.
            EXPECT_NE(described_commit(quick).find(c.wanted), std::string::npos) << described_commit(quick);
        }
    }
    // A plain commit's fields as the rows hold them: the subject's inner spaces kept, its last ones not.
    EXPECT_EQ(described_commit(commit_outcome([&](CommitRecord& r) {
                  watcher::read_commit(reader, *repo, write(commit_head(COMMIT_AUTHOR) + "\nS  x \n"), r);
              })),
              std::string("tree ") + COMMIT_TREE + " parents " + COMMIT_PARENT +
                  " author [A U Thor] email [a@example.com] summary [S  x] time 1700000001");
}

// The blob is really in the database, so the read cannot be throwing because the object is
// missing.
TEST_F(CommitRead, AnObjectOfAnotherTypeIsRefused) {
    git_oid blob;
    git::check(git_odb_write(&blob, odb_raw, "text", 4, GIT_OBJECT_BLOB));
    const watcher::ObjectReader reader(*repo);
    CommitRecord record;
    EXPECT_THROW(watcher::read_commit(reader, *repo, blob, record), Error);
}

// Runs git inside `root` and returns its output. After the insertion args[2] is the caller's first
// argument, normally the subcommand, so `args` must not be empty. The check is an EXPECT because
// ASSERT needs a function that returns void.
std::string git_in(const std::filesystem::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string()});
    auto [status, out] = test::run_git(args);
    EXPECT_EQ(status, 0) << "git " << args[2];
    return out;
}

// Commits that each revise a long note a little, in folders whose trees change with it.
void edit(const std::filesystem::path& root, int from, int to) {
    for (int edit = from; edit < to; ++edit) {
        std::string text;
        for (int line = 0; line < 100; ++line)
            text += "line " + std::to_string(line) + (line < 3 * edit ? " revised\n" : " drafted\n");
        std::filesystem::create_directories(root / "notes" / std::to_string(edit % 3));
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before git add looks. One of three folders changes at a time, and both files share one
        // blob.
        std::ofstream(root / "notes" / std::to_string(edit % 3) / "a.md") << text;
        std::ofstream(root / "b.md") << text;
        git_in(root, {"add", "-A"});
        // The name and e-mail are given on the command line so that the commit does not depend on
        // the git configuration of the machine.
        git_in(root, {"-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "edit"});
    }
}

// A long walk goes on from the packs' own reader: every object reads as the database holds it,
// whether packed in long chains of deltas, loose, or in a pack written after the walk began.
TEST(ObjectReader, ALongWalkReadsEveryObjectAsTheDatabaseHoldsIt) {
    git::init();
    const std::filesystem::path root = test::temp_dir("object_reader") / "repo";
    ASSERT_EQ(test::run_git({"init", "-q", root.string()}).first, 0);
    edit(root, 0, 30);
    // -a and -f put the whole history into one pack and compute its deltas anew, in chains of up
    // to 50. The two edits made next stay loose, so the first pass meets both kinds of storage.
    git_in(root, {"repack", "-adfq", "--depth=50", "--window=50"});
    edit(root, 30, 32);
    git::Repository repo = git::open(root);
    git_odb* odb_raw = nullptr;
    git::check(git_repository_odb(&odb_raw, repo.get()));
    std::unique_ptr<git_odb, decltype(&git_odb_free)> odb(odb_raw, &git_odb_free);
    const watcher::ObjectReader reader(*repo);
    int read = 0;
    // Lists the objects afresh on each call, so the second pass includes those added in between.
    // An ASSERT that fails in here leaves the lambda and not the test.
    auto read_all = [&] {
        std::istringstream listed(
            git_in(root, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"}));
        for (std::string hex, type; listed >> hex >> type; ++read) {
            git_oid id;
            ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
            git_odb_object* held_raw = nullptr;
            // This is the reference answer, read through libgit2. `held` owns it until the
            // comparison is over, since the string_view below points into its memory.
            git::check(git_odb_read(&held_raw, odb.get(), &id));
            std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> held(held_raw,
                                                                                 &git_odb_object_free);
            const watcher::RawObject object = reader.read(id, git_object_string2type(type.c_str()));
            EXPECT_EQ(object.data(),
                      std::string_view(static_cast<const char*>(git_odb_object_data(held.get())),
                                       git_odb_object_size(held.get())))
                << hex;
            // Asks for a type the object does not have: a tree for a blob, and a blob for anything
            // else. The id exists, so the reader has to compare types and not merely find the
            // object.
            EXPECT_THROW(reader.read(id, type == "blob" ? GIT_OBJECT_TREE : GIT_OBJECT_BLOB), Error) << hex;
        }
    };
    read_all();
    // Each edit adds five objects: a blob, the trees of the changed folder, of "notes" and of the
    // root, and the commit. 32 edits thus give 160, comfortably past the bound.
    ASSERT_GE(read, 100) << "too few objects to walk past the first reads";
    // Packed after the reader listed the packs.
    edit(root, 32, 34);
    // Without -a git packs just the loose objects, those of edits 30 to 33, and leaves the first
    // pack alone. The objects of edits 30 and 31 were read loose in the first pass and must now be
    // found in the new pack.
    git_in(root, {"repack", "-dq"});
    read_all();
    git_oid missing;
    ASSERT_EQ(git_oid_fromstr(&missing, "0123456789abcdef0123456789abcdef01234567"), 0);
    EXPECT_THROW(reader.read(missing, GIT_OBJECT_BLOB), Error);

    // The mapped packs alone, beside a database that holds nothing, rebuild every packed object.
    const std::filesystem::path empty = test::temp_dir("object_reader") / "empty";
    ASSERT_EQ(test::run_git({"init", "-q", empty.string()}).first, 0);
    git::Repository nothing = git::open(empty);
    // `nothing` can supply no object, so a delta base that is not found in the packs makes the
    // read fail instead of being fetched unnoticed. It is declared before `packs` and so outlives
    // it.
    watcher::LocalPacks packs(root / ".git" / "objects" / "pack", nothing.get(),
                              watcher::LocalPacks::Access::Mapped);
    std::istringstream packed(
        git_in(root, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"}));
    for (std::string hex, type; packed >> hex >> type;) {
        git_oid id;
        ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
        watcher::LocalPacks::Object object;
        ASSERT_EQ(packs.read(id, object), 0) << hex << ": " << git::last_error_message();
        git_oid hashed;
        // A git id is the hash of the type, the size and the bytes, so this one comparison checks
        // the rebuilt content and the reported type without asking another reader.
        ASSERT_EQ(git_odb_hash(&hashed, object.data->data(), object.data->size(), object.type), 0);
        EXPECT_TRUE(git_oid_equal(&hashed, &id)) << hex << " was rebuilt wrong";
    }
}

}  // namespace
}  // namespace pelko
