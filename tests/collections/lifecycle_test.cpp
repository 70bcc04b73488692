/*
 * Drives the collection commands through the shared test world and checks their effects in the
 * JSON answer, the files under the project root and the commit log. The helpers split by outcome:
 * ok yields the answer of a command that succeeds, fails yields the error text of one that is
 * refused, and call gives the raw answer. Descriptor files are compared as exact text, so the
 * order of their keys is part of what is checked. The tests count on starting without any
 * collection, since they compare whole listings and slugs that carry no suffix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

using CollectionLifecycle = test::CollectionWorld;

TEST_F(CollectionLifecycle, CreateNamesTheFolderAfterTheSlugAndDrawsASuffixWhenTaken) {
    ipc::Answer answer = call("create_collection", args({{"name", "Reading List"}}));
    ASSERT_TRUE(answer.ok) << answer.value;
    // The key order is read from the raw answer, because the copy into Json below sorts its keys
    // and would lose it.
    Strings keys;
    for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (Strings{"id", "rel_path", "name", "schema", "valid", "owner_doc", "archived"}));
    Json first(answer.value);
    EXPECT_EQ(first["rel_path"], "reading-list");
    EXPECT_EQ(first["name"], "Reading List");
    EXPECT_EQ(first["valid"], true);
    EXPECT_EQ(first["archived"], false);
    EXPECT_TRUE(first["owner_doc"].is_null());
    EXPECT_EQ(first["schema"], (Json{{"fields", Json::array()}, {"name", "Reading List"}}));
    EXPECT_EQ(read("reading-list/_collection.yaml"), "fields: []\nname: Reading List\n");
    EXPECT_TRUE(fs::is_directory(root / "reading-list/records"));
    EXPECT_FALSE(fs::exists(root / "reading-list/_views"));

    Json second = ok("create_collection", args({{"name", "Reading List"}}));
    // The suffix is matched by its shape alone: a hyphen and four characters from 0-9 and a-z.
    EXPECT_TRUE(
        std::regex_match(second["rel_path"].get<std::string>(), std::regex("reading-list-[0-9a-z]{4}")))
        << second["rel_path"];
    // Con is a reserved device name on Windows; its slug gets -1 although no folder con exists
    // here.
    EXPECT_EQ(ok("create_collection", args({{"name", "Con"}}))["rel_path"], "con-1");

    // One commit per descriptor, and only the descriptor.
    Strings history = log();
    // The log lists the newest commit first, so entry 2 belongs to the first collection. Entry 1
    // carries the drawn suffix and is not compared. The assertion stops the test before a shorter
    // log is indexed past its end.
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(history[0], "pelko: update con-1/_collection.yaml");
    EXPECT_EQ(history[2], "pelko: update reading-list/_collection.yaml");
    EXPECT_EQ(ok("list_collections", args()).size(), 3u);
}

TEST_F(CollectionLifecycle, FolderArgumentsAndInlineCollections) {
    // Slashes at both ends are dropped before the slug is appended, so /projects/ gives
    // projects/tasks.
    EXPECT_EQ(ok("create_collection", args({{"name", "Tasks"}, {"dirRel", "/projects/"}}))["rel_path"],
              "projects/tasks");
    // An empty folder means the root, while a lone slash, which is empty only once trimmed, is
    // refused.
    EXPECT_EQ(ok("create_collection", args({{"name", "Top"}, {"dirRel", ""}}))["rel_path"], "top");
    EXPECT_EQ(fails("create_collection", args({{"name", "X"}, {"dirRel", "/"}})),
              "path must not be empty: \"/\"");
    EXPECT_EQ(fails("create_collection", args({{"name", "X"}, {"dirRel", "../x"}})),
              "invalid path: \"../x\"");
    // An owning document puts the collection under _inline, even when a folder is named, but a bad
    // folder still fails.
    Json inline_one =
        ok("create_collection", args({{"name", "Refs"}, {"ownerDoc", ""}, {"dirRel", "projects"}}));
    // The presence of ownerDoc decides, not its content: an empty text still counts as an owner
    // and comes back as "" instead of null.
    EXPECT_EQ(inline_one["rel_path"], "_inline/refs");
    EXPECT_EQ(inline_one["owner_doc"], "");
    EXPECT_EQ(fails("create_collection", args({{"name", "R"}, {"ownerDoc", "D1"}, {"dirRel", "a//b"}})),
              "invalid path: \"a//b\"");
}

TEST_F(CollectionLifecycle, ArchiveSetsOneKeyAndUnarchiveRemovesIt) {
    ok("create_collection", args({{"name", "Books"}}));
    ok("set_collection_archived", args({{"collRel", "books"}, {"archived", true}}));
    // Archiving a second time succeeds and leaves a single archived key.
    Json archived = ok("set_collection_archived", args({{"collRel", "/books/"}, {"archived", true}}));
    EXPECT_EQ(archived["archived"], true);
    EXPECT_EQ(read("books/_collection.yaml"), "archived: true\nfields: []\nname: Books\n");
    EXPECT_EQ(ok("set_collection_archived", args({{"collRel", "books"}, {"archived", false}}))["archived"],
              false);
    // The key is removed instead of being set to false, which brings back the exact text that
    // creation wrote.
    EXPECT_EQ(read("books/_collection.yaml"), "fields: []\nname: Books\n");

    // A folder without a descriptor gets one holding only the flag, named by its path.
    fs::create_directories(root / "loose");
    Json loose = ok("set_collection_archived", args({{"collRel", "loose"}, {"archived", true}}));
    EXPECT_EQ(loose["name"], "loose");
    EXPECT_EQ(read("loose/_collection.yaml"), "archived: true\n");

    // A descriptor that is no mapping, or no YAML, is left as it is.
    fs::create_directories(root / "seq");
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the command reads it.
    std::ofstream(root / "seq/_collection.yaml") << "- a\n- b\n";
    EXPECT_EQ(fails("set_collection_archived", args({{"collRel", "seq"}, {"archived", true}})),
              "collection schema is not a mapping");
    EXPECT_EQ(read("seq/_collection.yaml"), "- a\n- b\n");
    std::ofstream(root / "seq/_collection.yaml") << "name: [open\n";
    fails("set_collection_archived", args({{"collRel", "seq"}, {"archived", true}}));
    EXPECT_EQ(read("seq/_collection.yaml"), "name: [open\n");
    EXPECT_EQ(fails("set_collection_archived", args({{"collRel", "/"}, {"archived", true}})),
              "path must not be empty: \"/\"");
}

TEST_F(CollectionLifecycle, DeleteRemovesTheFolderWithNestedCollectionsInOneCommit) {
    ok("create_collection", args({{"name", "Outer"}}));
    // The nested collection lands in outer/inner, so deleting outer has to take it along.
    ok("create_collection", args({{"name", "Inner"}, {"dirRel", "outer"}}));
    ok("create_record", args({{"collRel", "outer"}}));
    // Counted after the setup has made its commits, so that the difference below is the deletion's
    // alone.
    std::size_t before = log().size();

    EXPECT_TRUE(ok("delete_collection", args({{"collRel", "outer"}})).is_null());
    EXPECT_FALSE(fs::exists(root / "outer"));
    EXPECT_EQ(log().size(), before + 1);
    EXPECT_EQ(log()[0], "pelko: delete dir outer");
    EXPECT_EQ(ok("list_collections", args()), Json::array());
    EXPECT_EQ(fails("delete_collection", args({{"collRel", "outer"}})), "no collection at \"outer\"");
}

}  // namespace
}  // namespace pelko
