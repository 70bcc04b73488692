/*
 * Runs the sidebar commands against a real database through the `HomeWorld` fixture and reads the
 * result back with the list commands. Sections, item placements and session order are separate
 * records, so each has its own test. Inputs pass through `ws()`, which adds the workspace, and
 * `placements()` turns the stored rows into short strings that can be compared whole. Where a
 * refusal matters, `outcome` gives one string: "null" for a command that succeeds with nothing to
 * say, or "error: " and the reason.
 */
#include <gtest/gtest.h>

#include "home_world.hpp"

namespace pelko::home {
namespace {

using Json = nlohmann::json;

class Sidebar : public test::HomeWorld {
protected:
    // `more` is taken by value, so the caller's object stays as it was. Called with nothing, it
    // gives an object with the workspace id alone.
    Json ws(Json more = Json::object()) {
        more["workspaceId"] = workspace.id;
        return more;
    }
    // "key section position" of every placement, by key.
    std::vector<std::string> placements() {
        // A null section is written as "-", so an item "A" at position 0 outside any section
        // becomes "A - 0".
        std::vector<std::string> rows;
        for (const Json& row : value("list_home_sidebar_order", ws())) {
            rows.push_back(row["item_key"].get<std::string>() + " " +
                           (row["section_id"].is_null() ? "-" : row["section_id"].get<std::string>()) + " " +
                           std::to_string(row["position"].get<int>()));
        }
        // Sorting by text makes the comparison independent of the order in which the command lists
        // its rows.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

TEST_F(Sidebar, SectionsGoBehindTheOthersAndListByPositionThenName) {
    const Json first = value("create_home_section", ws({{"name", "Work"}}));
    EXPECT_EQ(first["position"], 0);
    const Json second = value("create_home_section", ws({{"name", ""}}));
    EXPECT_EQ(second["position"], 1);
    const Json third = value("create_home_section", ws({{"name", "Zed"}}));
    EXPECT_EQ(third["position"], 2);
    value("delete_home_section", ws({{"id", third["id"]}}));
    // The position of the deleted last section is given out again: "Zed" held 2, and "Again" now
    // gets 2.
    EXPECT_EQ(value("create_home_section", ws({{"name", "Again"}}))["position"], 2);
    // Equal positions fall back to the name.
    query("update home_sections set position = 1 where id = $1", {db::param(first["id"].get<std::string>())});
    // "Work" was just moved to position 1, beside this section. Renamed to "Alpha", it must list
    // before "Work" although it was created later, and "Again" at 2 comes last.
    value("rename_home_section", ws({{"id", second["id"]}, {"name", "Alpha"}}));
    std::vector<std::string> names;
    for (const Json& section : value("list_home_sections", ws()))
        names.push_back(section["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Work", "Again"}));
    // Comparing the dumped text fixes the order of the members as well as their values.
    EXPECT_EQ(call("list_home_sections", ws()).value[0].dump(),
              Json({{"id", second["id"]}, {"name", "Alpha"}, {"position", 1}}).dump());
    // Another workspace's id changes nothing: one outside the signed-in organisation is not
    // found, and within it the section is not that workspace's.
    const std::string other =
        scalar("insert into workspaces (name, root_path) values ('O', '/o') returning id");
    // Unlike the workspace above, this one belongs to the signed-in organisation, so the workspace
    // itself is found and the command answers null.
    const std::string second_workspace = scalar(
        "insert into workspaces (organization_id, name, root_path) values ($1, 'S', '/s') returning id",
        {db::param(organization.id)});
    const std::string not_found = "error: workspace not found: " + other;
    for (const auto& [workspace_id, answer] :
         {std::pair{other, not_found}, std::pair{second_workspace, std::string("null")}}) {
        EXPECT_EQ(outcome("rename_home_section",
                          {{"workspaceId", workspace_id}, {"id", first["id"]}, {"name", "X"}}),
                  answer);
        EXPECT_EQ(outcome("delete_home_section", {{"workspaceId", workspace_id}, {"id", first["id"]}}),
                  answer);
    }
    // The count shows that neither delete took a section: "Alpha", "Work" and "Again" are still
    // there.
    EXPECT_EQ(value("list_home_sections", ws()).size(), 3u);
    const std::string unknown = uuid::random_v4();
    EXPECT_EQ(outcome("create_home_section", {{"workspaceId", unknown}, {"name", "X"}}),
              "error: workspace not found: " + unknown);
}

TEST_F(Sidebar, OrderAndSectionsOfItems) {
    // The id differs from run to run, so the table below writes "S" and the loop puts the real id
    // in.
    const std::string section = value("create_home_section", ws({{"name", "S"}}))["id"];
    // Each step, then every placement after it ("S" standing for the section's id).
    struct Step {
        std::string command;
        Json args;
        std::vector<std::string> after;
    };
    // The steps run in order on the same data, so each expected list builds on the one before. In
    // the reorder, C gets 0, A gets 1 and C then gets 2. B is not named and keeps 1, so A and B
    // share a position.
    const Step steps[] = {
        {"set_home_sidebar_order", {{"keys", {"A", "B", "C"}}}, {"A - 0", "B - 1", "C - 2"}},
        // An ordered item keeps its position; a new one starts at 0.
        {"set_home_item_section", {{"itemKey", "A"}, {"sectionId", "S"}}, {"A S 0", "B - 1", "C - 2"}},
        {"set_home_item_section",
         {{"itemKey", "dm:new"}, {"sectionId", "S"}},
         {"A S 0", "B - 1", "C - 2", "dm:new S 0"}},
        // A reorder sets positions only; a key given twice ends at its last place; B stays.
        {"set_home_sidebar_order", {{"keys", {"C", "A", "C"}}}, {"A S 1", "B - 1", "C - 2", "dm:new S 0"}},
        {"set_home_item_section",
         {{"itemKey", "A"}, {"sectionId", nullptr}},
         {"A - 1", "B - 1", "C - 2", "dm:new S 0"}},
        {"delete_home_section", {{"id", "S"}}, {"A - 1", "B - 1", "C - 2", "dm:new - 0"}},
        {"set_home_sidebar_order", {{"keys", Json::array()}}, {"A - 1", "B - 1", "C - 2", "dm:new - 0"}},
    };
    for (const Step& step : steps) {
        Json args = step.args;
        // `item` refers into `args`, so the assignment changes the copy and leaves the table's
        // step alone.
        for (auto& [key, item] : args.items()) {
            if (item == "S") item = section;
        }
        EXPECT_EQ(outcome(step.command, ws(args)), "null") << step.command;
        std::vector<std::string> expected = step.after;
        for (std::string& row : expected) {
            // The spaces around "S" keep a key that contains the letter from matching. In "A S 0"
            // the match is at 1, so the single character at 2 is replaced by the id.
            if (const std::size_t at = row.find(" S "); at != std::string::npos)
                row.replace(at + 1, 1, section);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(placements(), expected) << step.command << " " << step.args;
    }
    const std::string unknown_section = uuid::random_v4();
    // B already has a placement, so a refusal must neither change the number of rows nor leave a
    // new one behind.
    EXPECT_EQ(outcome("set_home_item_section", ws({{"itemKey", "B"}, {"sectionId", unknown_section}})),
              "error: section not found: " + unknown_section);
    EXPECT_EQ(placements().size(), 4u);
}

TEST_F(Sidebar, SessionOrderIsWrittenWholeOrNotAtAll) {
    const std::string launch = home("Launch", false);
    value("set_home_session_order", {{"homeProjectId", launch}, {"threadIds", {"t2", "t1"}}});
    Json rows = value("list_home_session_order", {{"homeProjectId", launch}});
    // Keyed by thread, the check does not depend on the listing's order. The position is the index
    // in `threadIds`: "t2" was given first and gets 0.
    std::map<std::string, int> positions;
    for (const Json& row : rows) positions[row["thread_id"].get<std::string>()] = row["position"].get<int>();
    EXPECT_EQ(positions, (std::map<std::string, int>{{"t1", 1}, {"t2", 0}}));
    // `thread_id` must be the first member of the dumped row; sorted by name, `position` would
    // come before it.
    EXPECT_EQ(call("list_home_session_order", {{"homeProjectId", launch}})
                  .value[0]
                  .dump()
                  .rfind("{\"thread_id\":", 0),
              0u);
    EXPECT_EQ(outcome("set_home_session_order", {{"homeProjectId", launch}, {"threadIds", Json::array()}}),
              "null");

    const std::string unknown = uuid::random_v4();
    EXPECT_EQ(outcome("set_home_session_order", {{"homeProjectId", unknown}, {"threadIds", {"t1"}}}),
              "error: home project not found: " + unknown);
    // Reading the order of an unknown project gives an empty list, while writing it is an error.
    EXPECT_EQ(value("list_home_session_order", {{"homeProjectId", unknown}}), Json::array());
}

}  // namespace
}  // namespace pelko::home
