/*
 * Exercises the view commands of a collection: creating, updating, retyping, deleting and
 * ordering. The tests run commands through the fixture's ok and fails helpers, then compare the
 * replies with what is left behind: YAML files under _views, commit messages in the log, database
 * rows and the tab order given by list_views. The log is read newest first, so index 0 is the
 * latest commit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "collections/operations.hpp"
#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Gives each test a collection "bugs" whose only field is the select Status with the option Open,
// which is what kanban views group by.
class CollectionViews : public test::CollectionWorld {
protected:
    void SetUp() override {
        CollectionWorld::SetUp();
        ok("create_collection", args({{"name", "Bugs"}}));
        fs::create_directories(root / "bugs");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the next command runs. The tests rely on this schema being known once
        // SetUp ends: a new kanban view must find Status.
        std::ofstream(root / "bugs/_collection.yaml")
            << "name: Bugs\nfields:\n  - name: Status\n    type: select\n    options:\n      - value: Open\n";
        ok("set_collection_archived", args({{"collRel", "bugs"}, {"archived", false}}));
    }

    Json coll(Json extra = Json::object()) const {
        extra["collRel"] = "bugs";
        return args(std::move(extra));
    }

    // Returns the view paths in the order list_views reports them, which is the tab order the
    // tests compare.
    Strings tabs() {
        Strings paths;
        for (const Json& view : ok("list_views", coll())) paths.push_back(view["rel_path"]);
        return paths;
    }
};

TEST_F(CollectionViews, CreatedViewsAreNamedAfterTheirTypeAndBecomeTheLastTab) {
    Json board = ok("create_view", coll({{"viewType", "kanban"}, {"name", "Open bugs"}}));
    EXPECT_EQ(board["rel_path"], "bugs/_views/open-bugs.kanban.yaml");
    // The reply and the file hold the same four keys. Status was not passed in but chosen from the
    // schema.
    EXPECT_EQ(board["config"], (Json{{"cardFields", Json::array()},
                                     {"groupBy", "Status"},
                                     {"name", "Open bugs"},
                                     {"type", "kanban"}}));
    EXPECT_EQ(read("bugs/_views/open-bugs.kanban.yaml"),
              "cardFields: []\ngroupBy: Status\nname: Open bugs\ntype: kanban\n");
    EXPECT_EQ(log()[0], "pelko: update bugs/_views/open-bugs.kanban.yaml");

    Json table = ok("create_view", coll({{"viewType", "table"}, {"name", "All"}}));
    Json again = ok("create_view", coll({{"viewType", "kanban"}, {"name", "Open bugs"}}));
    // A second view with the same name and type does not overwrite the first; four characters are
    // added to its name, as in open-bugs-a1b2.kanban.yaml. They are not predictable, so a pattern
    // is matched.
    EXPECT_TRUE(std::regex_match(again["rel_path"].get<std::string>(),
                                 std::regex("bugs/_views/open-bugs-[0-9a-z]{4}\\.kanban\\.yaml")));
    // Creation order, not path order: sorted by path, all.table.yaml would come first.
    EXPECT_EQ(tabs(), (Strings{board["rel_path"], table["rel_path"], again["rel_path"]}));

    // Type names are case-sensitive, so "Table" is refused although "table" is valid.
    EXPECT_EQ(fails("create_view", coll({{"viewType", "Table"}, {"name", "X"}})),
              "unknown view type: \"Table\"");
    EXPECT_EQ(fails("create_view", args({{"collRel", "nope"}, {"viewType", "table"}, {"name", "X"}})),
              "collection not found");
}

TEST_F(CollectionViews, ChangeOfTypeKeepsTheTabAndLeavesNothingUnderTheOldPath) {
    ok("create_view", coll({{"viewType", "table"}, {"name", "All"}}));
    Json board = ok("create_view", coll({{"viewType", "kanban"}, {"name", "Board"}}));
    ok("create_view", coll({{"viewType", "gallery"}, {"name", "Wall"}}));
    // update_view writes the config it is given as a whole, so the filters and sort are added to a
    // copy of the current one.
    Json config = board["config"];
    config["filters"] = {{"Status", "Open"}};
    config["sort"] = {{"Status", "desc"}};
    ok("update_view", coll({{"viewRel", board["rel_path"]}, {"config", config}}));

    Json table = ok("change_view_type", coll({{"viewRel", board["rel_path"]}, {"newType", "table"}}));
    EXPECT_EQ(table["rel_path"], "bugs/_views/board.table.yaml");
    // The name, filters and sort carry over to the new type. The kanban keys cardFields and
    // groupBy are dropped, and visibleFields appears as an empty list.
    EXPECT_EQ(table["config"], (Json{{"filters", {{"Status", "Open"}}},
                                     {"name", "Board"},
                                     {"sort", {{"Status", "desc"}}},
                                     {"type", "table"},
                                     {"visibleFields", Json::array()}}));
    // The board stays second; a newly created view would have come after the wall.
    EXPECT_EQ(tabs(), (Strings{"bugs/_views/all.table.yaml", "bugs/_views/board.table.yaml",
                               "bugs/_views/wall.gallery.yaml"}));
    EXPECT_FALSE(fs::exists(root / "bugs/_views/board.kanban.yaml"));
    // Adds the rows for the old path in both tables. Counts cannot be negative, so a sum of 0
    // means neither table still holds it.
    auto old_rows = db::Lease(pool.acquire())
                        ->exec(R"(select (select count(*) from views where rel_path = $1) +
                                         (select count(*) from view_order where view_rel = $1))",
                               {db::param("bugs/_views/board.kanban.yaml")});
    EXPECT_EQ(old_rows.int64(0, 0), 0);
    Strings history = log();
    // Newest first, so the old file's deletion was committed before the new file was written.
    EXPECT_EQ(history[0], "pelko: update bugs/_views/board.table.yaml");
    EXPECT_EQ(history[1], "pelko: delete bugs/_views/board.kanban.yaml");

    // The current type changes nothing.
    std::size_t commits = history.size();
    EXPECT_EQ(ok("change_view_type", coll({{"viewRel", table["rel_path"]}, {"newType", "table"}})), table);
    EXPECT_EQ(log().size(), commits);
}

TEST_F(CollectionViews, ViewPathsOutsideTheViewsFolderAreNotViews) {
    std::ofstream(root / "AGENTS.md") << "Be careful.\n";
    std::ofstream(root / "bugs/records/x.yaml") << "keep: me\n";
    // Taken after the two files are written, so any later commit must come from one of the refused
    // commands.
    std::size_t commits = log().size();
    // Each target breaks the path rule in its own way: outside the folder, in the records folder,
    // nested too deep, wrong extension, or another collection. The first two exist on disk, so
    // absence is not why they are refused. Deleting a missing view with a proper path succeeds, as
    // a later test shows, so the error here depends on the path.
    for (const char* target : {"AGENTS.md", "bugs/records/x.yaml", "bugs/_views/deep/a.yaml",
                               "bugs/_views/a.md", "other/_views/a.yaml"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(fails("update_view", coll({{"viewRel", target}, {"config", {{"type", "table"}}}})),
                  "view not found");
        EXPECT_EQ(fails("delete_view", coll({{"viewRel", target}})), "view not found");
        EXPECT_EQ(fails("change_view_type", coll({{"viewRel", target}, {"newType", "table"}})),
                  "view not found");
    }
    EXPECT_EQ(read("AGENTS.md"), "Be careful.\n");
    EXPECT_EQ(read("bugs/records/x.yaml"), "keep: me\n");
    EXPECT_EQ(log().size(), commits);
}

TEST_F(CollectionViews, UpdateWritesTheWholeFileAndDeleteRemovesIt) {
    Json view = ok("create_view", coll({{"viewType", "gallery"}, {"name", "Wall"}}));
    // The new config replaces the old one without merging, so the gallery type is lost along with
    // the old name.
    Json updated = ok("update_view", coll({{"viewRel", view["rel_path"]}, {"config", {{"name", "Pics"}}}}));
    // Without a type the view is indexed as a table, under its unchanged file name.
    EXPECT_EQ(updated["type"], "table");
    EXPECT_EQ(updated["name"], "Pics");
    EXPECT_EQ(updated["rel_path"], view["rel_path"]);

    EXPECT_TRUE(ok("delete_view", coll({{"viewRel", view["rel_path"]}})).is_null());
    EXPECT_FALSE(fs::exists(root / view["rel_path"].get<std::string>()));
    EXPECT_EQ(log()[0], "pelko: delete bugs/_views/wall.gallery.yaml");
    EXPECT_EQ(tabs(), Strings{});
    // Gone already is fine.
    EXPECT_TRUE(ok("delete_view", coll({{"viewRel", view["rel_path"]}})).is_null());
}

TEST_F(CollectionViews, OrderPutsPositionedViewsFirstAndKeepsUnnamedOnes) {
    Json a = ok("create_view", coll({{"viewType", "table"}, {"name", "A"}}));
    Json b = ok("create_view", coll({{"viewType", "table"}, {"name", "B"}}));
    Json c = ok("create_view", coll({{"viewType", "table"}, {"name", "C"}}));
    // Positions are list indexes: c gets 0 and then 2, the unknown "ghost" uses up 1 without an
    // error, and a gets 3. The view b is not listed and still holds 1, which puts it ahead of c.
    ok("set_view_order", coll({{"viewRels", {c["rel_path"], "ghost", c["rel_path"], a["rel_path"]}}}));
    // c ends at its last index (2), a at 3; b keeps 1 from its creation.
    EXPECT_EQ(tabs(), (Strings{b["rel_path"], c["rel_path"], a["rel_path"]}));
    // Listing an unknown collection gives an empty array, whereas create_view fails on one.
    EXPECT_EQ(ok("list_views", args({{"collRel", "nothing"}})), Json::array());
}

}  // namespace
}  // namespace pelko
