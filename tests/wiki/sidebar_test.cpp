/*
 * Checks the sidebar's stored state: the order, bookmark, section, archive, width and favourite
 * settings of each item, and the sections that group them. The item settings share one row per
 * project and key, which the first setter to touch a key creates, so the tests mainly show that
 * one setter leaves the others' columns alone. After each change they read the rows back from the
 * database. Calls with an id that has no row show which operations raise an error and which
 * quietly do nothing.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/errors.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace sidebar_test {

// A well-formed uuid with no project behind it, so a call fails or does nothing because the row is
// missing and not because the text is malformed.
constexpr const char* NO_PROJECT = "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";

class Sidebar : public test::WikiProject {
protected:
    // Reads the table afresh at each call. Indexing the map with an absent key yields a default
    // row, so a test for absence has to use count.
    std::map<std::string, TreeOrder> rows() {
        std::map<std::string, TreeOrder> by_key;
        for (TreeOrder& row : list_tree_order(pool, project.id)) by_key[row.item_key] = row;
        return by_key;
    }
};

TEST_F(Sidebar, OrderingChangesOnlyThePositionsOfTheKeysGiven) {
    EXPECT_TRUE(list_tree_order(pool, project.id).empty());
    set_tree_order(pool, project.id, {});
    EXPECT_TRUE(list_tree_order(pool, project.id).empty());

    // Positions are the indexes in the list: k1 is 0, k2 is 1 and k3 is 2. The next ordering names
    // only k3 and k1, which become 0 and 1, so k1 and k2 then share position 1.
    set_tree_order(pool, project.id, {"k1", "k2", "k3"});
    set_bookmark(pool, project.id, "k1", true);
    const Section band = create_section(pool, project.id, "Band");
    set_item_section(pool, project.id, "k1", band.id);
    set_tree_order(pool, project.id, {"k3", "k1"});
    auto now = rows();
    EXPECT_EQ(now["k3"].position, 0);
    EXPECT_EQ(now["k1"].position, 1);
    // A key the call leaves out keeps the position it had.
    EXPECT_EQ(now["k2"].position, 1);
    EXPECT_TRUE(now["k1"].bookmarked);
    EXPECT_EQ(now["k1"].section_id, band.id);

    // A key given twice ends where it was last given.
    set_tree_order(pool, project.id, {"k2", "k3", "k2"});
    // The list gives k2 position 0 first and then 2, and the later one stands.
    EXPECT_EQ(rows()["k2"].position, 2);

    // A statement failing mid-list (a key the database refuses as text) rolls the whole call
    // back, and so does a project that does not exist.
    EXPECT_NE(test::error_message([&] {
                  // The byte \xff is not valid UTF-8. By the time it is reached, k1 would have
                  // moved to 0 and the key new would have been added, so the checks below show
                  // both undone.
                  set_tree_order(pool, project.id, {"k1", "new", "bad\xff"});
              }),
              "<no error>");
    EXPECT_EQ(rows()["k1"].position, 1);
    EXPECT_EQ(rows().count("new"), 0u);
    EXPECT_NE(test::error_message([&] { set_favorites_order(pool, NO_PROJECT, {"k1"}); }), "<no error>");
}

TEST_F(Sidebar, AFirstSetterMakesTheRowWithDefaultsAndEachChangesOneColumn) {
    const Section band = create_section(pool, project.id, "Band");
    // Pairs each setter with a test for its own column, so the loop can check every setter against
    // the columns of all the others.
    const struct {
        const char* name;
        std::function<void(const std::string&)> set;
        std::function<bool(const TreeOrder&)> changed;
    } setters[] = {
        {"bookmark", [&](auto& key) { set_bookmark(pool, project.id, key, true); },
         [](const TreeOrder& row) { return row.bookmarked; }},
        {"section", [&](auto& key) { set_item_section(pool, project.id, key, band.id); },
         [&](const TreeOrder& row) { return row.section_id == band.id; }},
        {"archived", [&](auto& key) { set_item_archived(pool, project.id, key, true); },
         [](const TreeOrder& row) { return row.archived; }},
        {"full width", [&](auto& key) { set_full_width(pool, project.id, key, true); },
         [](const TreeOrder& row) { return row.full_width; }},
        {"favourites",
         [&](auto& key) {
             // The x in front gives the key index 1, which no default or first place could be
             // mistaken for.
             set_favorites_order(pool, project.id, {"x", key});
         },
         [](const TreeOrder& row) { return row.fav_position == 1; }},
    };
    for (const auto& setter : setters) {
        // Each setter gets a key that no call has used before, so the row it finds afterwards is
        // one it made itself.
        const std::string key = std::string("file:") + setter.name;
        setter.set(key);
        TreeOrder row = rows()[key];
        EXPECT_TRUE(setter.changed(row)) << setter.name;
        // Every other column is at its default.
        for (const auto& other : setters) {
            if (std::string_view(other.name) == setter.name) continue;
            EXPECT_FALSE(other.changed(row)) << setter.name << " / " << other.name;
        }
        EXPECT_EQ(row.position, 0) << setter.name;
    }

    // Un-bookmarking keeps the favourite's place for when it is bookmarked again.
    set_favorites_order(pool, project.id, {"doc:01A"});
    set_bookmark(pool, project.id, "doc:01A", true);
    set_bookmark(pool, project.id, "doc:01A", false);
    EXPECT_EQ(rows()["doc:01A"].fav_position, 0);
    set_bookmark(pool, project.id, "doc:01A", true);
    EXPECT_EQ(rows()["doc:01A"].fav_position, 0);

    EXPECT_NE(test::error_message([&] { set_bookmark(pool, NO_PROJECT, "k", true); }), "<no error>");
    // A section that does not exist is refused, and the item's earlier value, which is none, is
    // kept.
    EXPECT_NE(test::error_message(
                  [&] { set_item_section(pool, project.id, "file:bookmark", std::string(NO_PROJECT)); }),
              "<no error>");
    EXPECT_EQ(rows()["file:bookmark"].section_id, std::nullopt);
}

TEST_F(Sidebar, SectionsListByPositionThenNameAndDeletingOneFreesItsItems) {
    EXPECT_TRUE(list_sections(pool, project.id).empty());
    const Section s0 = create_section(pool, project.id, "Zero");
    const Section s1 = create_section(pool, project.id, "One");
    const Section s2 = create_section(pool, project.id, "Two");
    EXPECT_EQ(s0.position, 0);
    EXPECT_EQ(s1.position, 1);
    EXPECT_EQ(s2.position, 2);

    set_tree_order(pool, project.id, {"a", "b"});
    set_item_section(pool, project.id, "a", s0.id);
    set_bookmark(pool, project.id, "a", true);
    // The item's row outlives its section: only the section column is cleared, while the bookmark
    // and position stay.
    delete_section(pool, project.id, s0.id);
    const TreeOrder freed = rows()["a"];
    EXPECT_EQ(freed.section_id, std::nullopt);
    EXPECT_TRUE(freed.bookmarked);
    EXPECT_EQ(freed.position, 0);

    delete_section(pool, project.id, s2.id);
    // Only One is left, at position 1, so the new section gets 2: one past the highest position,
    // not the number of sections, which would be 1.
    EXPECT_EQ(create_section(pool, project.id, "Three").position, 2);
    // Equal positions list by name; an empty or repeated name is a section like any other.
    const Section again = create_section(pool, project.id, "");
    reorder_sections(pool, project.id, {again.id, s1.id});
    // Sets up a tie by hand: One and Three both stand at 1, and the name decides between them.
    query("update sections set position = 1 where name = 'Three'");
    std::vector<std::string> names;
    for (const Section& s : list_sections(pool, project.id))
        names.push_back(s.name + "@" + std::to_string(s.position));
    EXPECT_EQ(names, (std::vector<std::string>{"@0", "One@1", "Three@1"}));

    // Another project's section, or none, is left alone without an error.
    rename_section(pool, NO_PROJECT, s1.id, "Hijacked");
    delete_section(pool, NO_PROJECT, s1.id);
    rename_section(pool, project.id, s1.id, "Renamed");
    EXPECT_EQ(list_sections(pool, project.id).at(1).name, "Renamed");
    EXPECT_NE(test::error_message([&] { create_section(pool, NO_PROJECT, "x"); }), "<no error>");
    EXPECT_TRUE(list_sections(pool, NO_PROJECT).empty());
}

}  // namespace sidebar_test
}  // namespace pelko::wiki
