/*
 * Runs the record commands of a collection against a real project folder, index and repository,
 * and judges them by what they leave behind. A test sends a command through the inherited `ok`,
 * `call` or `fails`, then reads the answer, the Markdown file under `root`, the newest entry of
 * `log()` and, where a listing would not tell enough, the database itself. The tests share one
 * fixture that makes the collection `notes` first, so their paths start with `notes/records/`.
 * Refusals are checked from both sides: the message, and the files and commit count that must stay
 * as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Adds the collection `notes` to the inherited world, and helpers that address it, so a test needs
// to name the collection only when it means another one.
class CollectionRecords : public test::CollectionWorld {
protected:
    void SetUp() override {
        CollectionWorld::SetUp();
        // The folder is named in lower case after the collection: "Notes" becomes `notes`, the
        // path `record` and the file checks rely on.
        ok("create_collection", args({{"name", "Notes"}}));
    }

    // Sets `collRel` last, so a value given in `extra` is overwritten. Tests that aim at another
    // collection or a malformed path therefore build their arguments with `args` directly.
    Json record(Json extra = Json::object()) const {
        extra["collRel"] = "notes";
        return args(std::move(extra));
    }

    std::string create() { return ok("create_record", record())["rec_id"].get<std::string>(); }

    // Asks the listing, not the folder, where a record is, so comparing it with the files shows
    // whether index and disk agree. A record that is not listed gives an empty string, which
    // matches none of the expected paths.
    std::string path_of(const std::string& rec_id) {
        for (const Json& row : ok("list_records", record())) {
            if (row["rec_id"] == rec_id) return row["rel_path"].get<std::string>();
        }
        return {};
    }
};

// Follows a fresh record through the answer, the file, the commit and the listing, which must
// agree on one id and one path.
TEST_F(CollectionRecords, NewRecordHoldsOnlyItsIdAndIsNamedAfterIt) {
    ipc::Answer answer = call("create_record", record());
    ASSERT_TRUE(answer.ok) << answer.value;
    Strings keys;
    for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
    // Compares the names as a sequence, so this fixes their order as well, and an additional
    // member in the answer fails it too.
    EXPECT_EQ(keys, (Strings{"rec_id", "data", "valid", "title", "archived", "rel_path"}));
    std::string id = answer.value["rec_id"];
    // 26 characters from the digits and the capitals without I, L, O and U, the alphabet of a
    // ULID. `regex_match` must cover the whole string, so a longer id fails.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-HJKMNP-TV-Z]{26}"))) << id;
    EXPECT_EQ(answer.value["rel_path"], "notes/records/" + id + ".md");
    // The three line ends after the id are the one closing the front matter, the blank line, and
    // the one that ends an empty body.
    EXPECT_EQ(read("notes/records/" + id + ".md"), "---\nid: " + id + "\n---\n\n\n");
    // The newest commit comes first in `log()`, so index 0 is the one this command made.
    EXPECT_EQ(log()[0], "pelko: update notes/records/" + id + ".md");
    EXPECT_EQ(path_of(id), "notes/records/" + id + ".md");

    // A record of no collection would be listed nowhere.
    EXPECT_EQ(fails("create_record", args({{"collRel", "nowhere"}})), "collection not found");
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

// A title decides the file name: setting one moves the file, a clash adds a suffix, and saves that
// keep the title leave the name alone.
TEST_F(CollectionRecords, TitledRecordsMoveToTheirSlugAndKeepItWhileTheTitleStays) {
    std::string a = create();
    std::string b = create();
    // The body's three trailing line ends become one in the file, and `read_record` later gives
    // back "Agenda" with none.
    ok("write_record", record({{"recId", a},
                               {"data", {{"Due", "2026-06-20"}}},
                               {"title", "Weekly Sync"},
                               {"body", "Agenda\n\n\n"}}));
    EXPECT_EQ(path_of(a), "notes/records/weekly-sync.md");
    EXPECT_FALSE(fs::exists(root / ("notes/records/" + a + ".md")));
    // The date is quoted because a bare 2026-06-20 can be read as a YAML timestamp instead of
    // text. The keys stand in byte order, where the capital D comes before the small letters.
    EXPECT_EQ(read("notes/records/weekly-sync.md"),
              "---\nDue: '2026-06-20'\nid: " + a + "\ntitle: Weekly Sync\n---\n\nAgenda\n");
    // The new content and the move share the newest commit, whose subject names both paths.
    EXPECT_EQ(log()[0], "pelko: move notes/records/" + a + ".md -> notes/records/weekly-sync.md");

    ok("write_record", record({{"recId", b}, {"data", Json::object()}, {"title", "Weekly Sync"}}));
    // `weekly-sync.md` belongs to the first record, so the second gets four more characters rather
    // than overwriting it. Their value is not predictable, hence the pattern.
    EXPECT_TRUE(std::regex_match(path_of(b), std::regex("notes/records/weekly-sync-[0-9a-z]{4}\\.md")))
        << path_of(b);

    // The same title, padded or absent, keeps the name; no body keeps the body.
    std::size_t commits = log().size();
    ok("write_record",
       record({{"recId", a}, {"data", {{"Due", "2026-07-01"}}}, {"title", "  Weekly Sync "}}));
    // `title` and `id` inside `data` are not field values: taken literally, they would retitle the
    // record to "x" and move its file. Dropped, they leave the text the write before produced, so
    // no commit follows.
    ok("write_record",
       record({{"recId", a}, {"data", {{"Due", "2026-07-01"}, {"title", "x"}, {"id", "y"}}}}));
    EXPECT_EQ(path_of(a), "notes/records/weekly-sync.md");
    EXPECT_EQ(log().size(), commits + 1) << "the second write changed nothing";
    Json detail = ok("read_record", record({{"recId", a}}));
    // Comparing the whole object also shows that neither `id` nor `title` leaked into `data`, and
    // that an appearance never set is answered as null rather than left out.
    EXPECT_EQ(detail, (Json{{"rec_id", a},
                            {"data", {{"Due", "2026-07-01"}}},
                            {"body", "Agenda"},
                            {"title", "Weekly Sync"},
                            {"icon", nullptr},
                            {"icon_color", nullptr},
                            {"archived", false}}));

    // An empty new title drops the title and moves the file to a fresh id-like name.
    ok("rename_record", record({{"recId", a}, {"newTitle", " "}}));
    // The new name is in small letters, unlike the record's id, so the file does not return to the
    // name it had when it was created.
    EXPECT_TRUE(std::regex_match(path_of(a), std::regex("notes/records/[0-9a-z]{26}\\.md"))) << path_of(a);
    EXPECT_TRUE(ok("read_record", record({{"recId", a}}))["title"].is_null());
    EXPECT_EQ(ok("read_record", record({{"recId", a}}))["body"], "Agenda");
}

// A record's index row may lag its file: a crash of the database server can take back the row of
// a rename whose files and commit were made. The record is still where its file is: it is read
// there, and a save moves that file, never a second one, nor the file of another record that now
// stands at the row's path.
TEST_F(CollectionRecords, ARecordWhoseRowLagsItsFileIsReadAndSavedWhereTheFileIs) {
    // Two records are needed: one whose row will be set back, and one whose file occupies the path
    // that row then names.
    const std::string a = create();
    const std::string b = create();
    // Titled "First" and then "Second", the record ends at `second.md` and frees `first.md`. The
    // body is given just here, so later saves must carry "Kept" over from the file.
    ok("write_record", record({{"recId", a}, {"data", {{"n", 1}}}, {"title", "First"}, {"body", "Kept"}}));
    ok("write_record", record({{"recId", a}, {"data", {{"n", 2}}}, {"title", "Second"}}));
    // Record b takes the name record a had, which a's row still names once it is set back.
    ok("write_record", record({{"recId", b}, {"data", {{"n", 9}}}, {"title", "First"}}));
    // If b had been given a suffixed name instead, the second stale path below would lead to no
    // file and the harder case would go untested.
    ASSERT_EQ(path_of(b), "notes/records/first.md");
    // Changes the index row alone, as a lost database commit would. The title is cleared too, so a
    // correct title in an answer can't have come from the row.
    const auto lag = [&](const std::string& rel) {
        pool.acquire()->exec("update pages set rel_path = $1, title = null where doc_id = $2",
                             {db::param(rel), db::param(a)});
    };
    // The first path has no file, since a left it when it was titled. The second leads to a real
    // file, but one that holds b.
    for (const std::string& stale : {"notes/records/" + a + ".md", std::string("notes/records/first.md")}) {
        SCOPED_TRACE(stale);
        lag(stale);
        Json detail = ok("read_record", record({{"recId", a}}));
        EXPECT_EQ(detail["title"], "Second");
        EXPECT_EQ(detail["body"], "Kept");
        // Sends no body: "Kept" in the result proves the save started from a's real file and not
        // from an empty record or from b's.
        ok("write_record", record({{"recId", a}, {"data", {{"n", 3}}}, {"title", "Third"}}));
        // Lists the whole folder, so a copy left at the old name would show up. The names are
        // sorted because directory iteration has no fixed order.
        const Strings files = [&] {
            Strings names;
            for (const auto& entry : fs::directory_iterator(root / "notes" / "records"))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        }();
        EXPECT_EQ(files, (Strings{"first.md", "third.md"}));
        // The key `n` is quoted because YAML 1.1 reads a bare n as a boolean.
        EXPECT_EQ(read("notes/records/third.md"), "---\nid: " + a + "\n'n': 3\ntitle: Third\n---\n\nKept\n");
        // b's file must still carry b's id, which shows the save through the stale path did not
        // replace or move it.
        EXPECT_NE(read("notes/records/first.md").find("id: " + b + "\n"), std::string::npos);
        EXPECT_EQ(path_of(a), "notes/records/third.md");
        // Back to the state the round began with, file at `second.md` and n at 2, so that the next
        // stale path meets the same expectations.
        ok("write_record", record({{"recId", a}, {"data", {{"n", 2}}}, {"title", "Second"}}));
    }
}

// Icon, colour and archived flag are kept in the front matter beside the fields, yet belong to
// neither `data` nor the body.
TEST_F(CollectionRecords, AppearanceAndArchivingKeepEverythingElse) {
    std::string id = create();
    ok("write_record",
       record({{"recId", id}, {"data", {{"effort", 3}}}, {"title", "Plan"}, {"body", "Text"}}));
    // The icon is stored trimmed: " star " becomes `star` in the file.
    ok("set_record_appearance", record({{"recId", id}, {"icon", " star "}, {"iconColor", "red"}}));
    ok("set_record_archived", record({{"recId", id}, {"archived", true}}));
    EXPECT_EQ(read("notes/records/plan.md"),
              "---\narchived: true\neffort: 3\nicon: star\nicon_color: red\nid: " + id +
                  "\ntitle: Plan\n---\n\nText\n");
    // A write keeps the appearance and the flag.
    ok("write_record", record({{"recId", id}, {"data", {{"effort", 5}}}}));
    // An archived record is still listed, so index 0 exists here, and the flag is reported beside
    // `data`, not in it.
    Json row = ok("list_records", record())[0];
    EXPECT_EQ(row["archived"], true);
    EXPECT_EQ(row["data"], (Json{{"effort", 5}}));

    // A null icon with no colour given removes both keys: `icon_color: red` is gone from the file
    // below as well.
    ok("set_record_appearance", record({{"recId", id}, {"icon", nullptr}}));
    ok("set_record_archived", record({{"recId", id}, {"archived", false}}));
    // Unarchiving removes the key instead of writing `archived: false`, so the file looks as if it
    // had never been archived.
    EXPECT_EQ(read("notes/records/plan.md"), "---\neffort: 5\nid: " + id + "\ntitle: Plan\n---\n\nText\n");
}

// Deleting touches three stores, the file, the index row and the manual order, and each is checked
// separately.
TEST_F(CollectionRecords, DeleteRemovesFileRowAndManualPosition) {
    std::string id = create();
    std::string other = create();
    // Both records get a position, so the deletion has one to remove and one it must leave.
    ok("set_record_order", record({{"recIds", {other, id}}}));
    ok("delete_record", record({{"recId", id}}));
    EXPECT_FALSE(fs::exists(root / ("notes/records/" + id + ".md")));
    EXPECT_EQ(log()[0], "pelko: delete notes/records/" + id + ".md");
    EXPECT_EQ(ok("list_records", record()).size(), 1u);
    // Reads the table directly, because a position left over for a deleted record would not show
    // in `list_records`.
    auto rows =
        db::Lease(pool.acquire())
            ->exec(R"(select rec_id from record_order where project_id = $1)", {db::param(project.id)});
    ASSERT_EQ(rows.rows(), 1);
    EXPECT_EQ(rows.text(0, 0), other);
    // A record whose file is already gone deletes all the same.
    fs::remove(root / ("notes/records/" + other + ".md"));
    EXPECT_TRUE(ok("delete_record", record({{"recId", other}})).is_null());
}

// Malformed paths and names are refused by their form alone, with a message quoting the offending
// text.
TEST_F(CollectionRecords, ArgumentsAreCheckedBeforeAnythingIsRead) {
    struct Case {
        const char* command;
        Json extra;
        const char* message;
    };
    // In the third case both arguments are bad and the message names the collection's path, so
    // that one is checked first. The last shows that `.git` is refused whatever its letter case.
    const Case cases[] = {
        {"read_record", {{"collRel", "notes"}, {"recId", "a/b"}}, "invalid name: \"a/b\""},
        {"read_record", {{"collRel", "notes"}, {"recId", ".."}}, "invalid path: \"..\""},
        {"read_record", {{"collRel", "/"}, {"recId", "a/b"}}, "path must not be empty: \"/\""},
        {"list_records", {{"collRel", "a/../b"}}, "invalid path: \"a/../b\""},
        {"delete_record", {{"collRel", "notes/.GIT"}, {"recId", "x"}}, "invalid path: \"notes/.GIT\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Uses `args` and not `record`, which would replace each case's `collRel` by `notes`.
        EXPECT_EQ(fails(c.command, args(c.extra)), c.message);
    }
    // A well-formed path without a collection is no error for a listing: it gives an empty array,
    // while `create_record` refuses such a path.
    EXPECT_EQ(ok("list_records", args({{"collRel", "nothing-here"}})), Json::array());
}

// A NUL fits no file name, database text or JSON value of the index: an argument holding one is
// refused before the record, its name or the history changes, whoever calls the operation.
TEST_F(CollectionRecords, ATextHoldingANulIsRefusedBeforeAnythingChanges) {
    const std::string id = create();
    ok("write_record", record({{"recId", id}, {"data", {{"k", "v"}}}, {"title", "Plan"}, {"body", "Text"}}));
    // The length must be given: built from the literal alone, the string would end at its first
    // NUL and be empty.
    const std::string nul("\0", 1);
    // The command boundary refuses the argument by name before the operation's own check is reached.
    const auto nul_refusal = [](const std::string& argument) {
        return "argument `" + argument + "` holds a NUL character, which no argument may hold";
    };
    struct Case {
        const char* command;
        Json extra;
        std::string message;
    };
    // Covers plain texts, a key of `data` and a value nested in an object and an array. For the
    // nested ones the message names the argument `data`, not the inner key.
    const Case cases[] = {
        {"write_record",
         {{"recId", id}, {"data", Json::object()}, {"title", "t" + nul}},
         nul_refusal("title")},
        {"rename_record", {{"recId", id}, {"newTitle", "r" + nul}}, nul_refusal("newTitle")},
        {"write_record", {{"recId", id}, {"data", {{"k" + nul, "v"}}}}, nul_refusal("data")},
        {"write_record",
         {{"recId", id}, {"data", {{"k", {{"deep", Json::array({"v" + nul})}}}}}},
         nul_refusal("data")},
        {"write_record", {{"recId", id}, {"data", Json::object()}, {"body", "b" + nul}}, nul_refusal("body")},
    };
    const std::string file = read("notes/records/plan.md");
    const std::size_t commits = log().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        EXPECT_EQ(fails(c.command, record(c.extra)), c.message);
    }
    EXPECT_EQ(read("notes/records/plan.md"), file);
    EXPECT_EQ(log().size(), commits);
    EXPECT_EQ(path_of(id), "notes/records/plan.md");
    // The commit count would miss a file that was written but not committed; the status shows it,
    // untracked files included.
    EXPECT_EQ(test::run_git({"-C", root.string(), "status", "--porcelain", "--untracked-files=all"}).second,
              "");

    // A refused creation must not leave even a folder behind, so the tree is compared before and
    // after.
    const Strings before = tree();
    EXPECT_EQ(fails("create_collection", args({{"name", "c" + nul + "d"}})), nul_refusal("name"));
    EXPECT_EQ(tree(), before);
}

// The record exists and its id is right, but the request names `notes` while it lives in `other`.
// Reading and writing must both refuse it rather than follow the id across collections.
TEST_F(CollectionRecords, RecordOfAnotherCollectionIsRefused) {
    ok("create_collection", args({{"name", "Other"}}));
    std::string id = ok("create_record", args({{"collRel", "other"}}))["rec_id"];
    EXPECT_EQ(fails("read_record", record({{"recId", id}})),
              "record " + id + " is no longer in this collection (moved or promoted)");
    EXPECT_EQ(fails("write_record", record({{"recId", id}, {"data", Json::object()}})),
              "record " + id + " is no longer in this collection (moved or promoted)");
}

// A command that cannot read the old content could only write a file without it, so each rewriting
// command must fail and leave "Precious" alone.
TEST_F(CollectionRecords, UnreadableRecordIsNeverRewritten) {
    std::string id = create();
    ok("write_record", record({{"recId", id}, {"data", Json::object()}, {"body", "Precious"}}));
    fs::path file = root / ("notes/records/" + id + ".md");
    std::string before = read("notes/records/" + id + ".md");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // Mode 0 does not stop a privileged account such as root, for which the commands would rightly
    // succeed. The test is skipped there.
    if (std::ifstream(file).good()) GTEST_SKIP() << "this account reads files without permission";
    std::size_t commits = log().size();
    for (const char* command :
         {"write_record", "set_record_archived", "set_record_appearance", "rename_record"}) {
        SCOPED_TRACE(command);
        // One set of arguments serves the four commands, so each finds the ones it needs and fails
        // because of the file, not for a missing argument.
        Json extra = {{"recId", id}, {"data", {{"x", 1}}}, {"archived", true}, {"newTitle", "T"}};
        fails(command, record(extra));
    }
    // The file must be readable again before its text can be compared.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(read("notes/records/" + id + ".md"), before);
    EXPECT_EQ(log().size(), commits);
}

// A record whose bytes are no text is refused alike by the command that reads it and by those
// that rewrite it, whatever they would replace: a rewrite would carry its broken values on.
TEST_F(CollectionRecords, RecordThatIsNotUtf8IsRefusedByReadsAndWritesAlike) {
    std::string id = create();
    const std::string rel = "notes/records/" + id + ".md";
    // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte sequence that the line end
    // breaks off. Front matter and body are thus both broken.
    const std::string bytes = "---\nid: " + id + "\nNote: \xff\xfe\n---\n\nBody \xc3\n";
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << bytes;
    const std::size_t commits = log().size();
    const std::string refusal = "record " + id + " is not valid UTF-8";
    // `every` has arguments for each command, while `whole` replaces data, body and title
    // together. Even that write, which seems to need nothing from the old text, must be refused.
    const Json every = {{"recId", id}, {"data", {{"x", 1}}}, {"archived", true}, {"newTitle", "T"}};
    const Json whole = {{"recId", id}, {"data", {{"x", 1}}}, {"body", "New"}, {"title", "T"}};
    for (const auto& [command, extra] :
         std::vector<std::pair<std::string, Json>>{{"read_record", every},
                                                   {"write_record", every},
                                                   {"write_record", whole},
                                                   {"set_record_archived", every},
                                                   {"set_record_appearance", every},
                                                   {"rename_record", every}}) {
        SCOPED_TRACE(command + " " + extra.dump());
        EXPECT_EQ(fails(command, record(extra)), refusal);
    }
    // A byte for byte comparison: a rewrite that swapped the broken bytes for replacement
    // characters would fail here.
    EXPECT_EQ(read(rel), bytes);
    EXPECT_EQ(log().size(), commits);
}

// A collection whose `records` folder is a symbolic link leads out of the project: writing through
// it would put files where the repository cannot commit them.
TEST_F(CollectionRecords, LinkedRecordsFolderIsNeitherWrittenNorCommitted) {
    ok("create_collection", args({{"name", "Linked"}}));
    fs::path outside = base / "outside";
    fs::create_directories(outside);
    // `fs::remove` takes away a folder only if it is empty, which holds here because the
    // collection has no records yet.
    fs::remove(root / "linked/records");
    fs::create_directory_symlink(outside, root / "linked/records");
    std::size_t commits = log().size();

    fails("create_record", args({{"collRel", "linked"}}));
    fails("write_record", args({{"collRel", "linked"}, {"recId", "01ABC"}, {"data", Json::object()}}));
    // The failures alone would not show whether a file had been written through the link first, so
    // the target folder is checked too.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(log().size(), commits);
}

}  // namespace
}  // namespace pelko
