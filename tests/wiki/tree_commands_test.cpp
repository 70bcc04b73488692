/*
 * Runs the wiki's tree commands through the registry and the handler runner, to check argument
 * names and the shape of answers more than the work behind them. The fixture registers the
 * commands on an app that holds the project's database pool, and its helper adds the project id
 * and hands back the handler's answer. The first part of the test is a table walked in order over
 * one shared project, so a row can rely on what earlier rows left behind. A count of stored rows
 * and a call that lacks an argument close it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "wiki/commands.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

using Json = nlohmann::json;

// The commands as the dispatcher runs them, each with the argument names the front end sends.
class TreeCommands : public test::WikiProject {
protected:
    TreeCommands() {
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_commands(registry);
    }

    ipc::Answer call(const std::string& command, Json args) {
        const ipc::Registry::Entry* entry = registry.find(command);
        EXPECT_NE(entry, nullptr) << command;
        // EXPECT_NE records the failure but lets the function go on, so this return keeps the null
        // entry from being dereferenced below.
        if (entry == nullptr) return ipc::Answer::failure("not registered");
        args["projectId"] = project.id;
        ipc::Answer answer;
        ipc::Invocation invocation{
            command, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        // The callback writes into the local answer by reference, so the handler has to answer
        // before run_handler returns.
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    App app;
    ipc::Registry registry;
};

TEST_F(TreeCommands, EveryCommandReadsItsArgumentsAndAnswers) {
    put_doc("a.md", "01A", "Alpha", "Some words.");
    put("f/.gitkeep", "");
    const ipc::Answer section = call("create_section", {{"name", "Band"}});
    ASSERT_TRUE(section.ok) << section.value.dump();
    // The section's id is made at run time, so the section is created before the table that names
    // it.
    const std::string id = section.value["id"];

    const struct {
        const char* command;
        Json args;
        Json answer;  // null: any successful answer
    } calls[] = {
        {"list_docs", Json::object(), nullptr},
        {"list_linkables", Json::object(), nullptr},
        {"search_doc_bodies", {{"query", "words"}}, Json::array({"a.md"})},
        {"list_backlinks", {{"docId", "01A"}}, Json::array()},
        {"doc_move_precheck", {{"relPath", "a.md"}}, {{"outgoing", 0}, {"backlinks", 0}}},
        {"move_doc", {{"fromRel", "a.md"}, {"toRel", "b.md"}}, "b.md"},
        {"move_file", {{"fromRel", "b.md"}, {"toRel", "a.md"}}, "a.md"},
        {"create_folder", {{"dirRel", "g"}}, nullptr},
        {"set_archived", {{"relPath", "a.md"}, {"archived", true}}, nullptr},
        {"set_folder_archived", {{"dirRel", "f"}, {"archived", true}}, nullptr},
        {"set_doc_appearance", {{"relPath", "a.md"}, {"icon", "star"}, {"iconColor", nullptr}}, nullptr},
        {"set_folder_appearance", {{"dirRel", "f"}, {"icon", "x"}, {"iconColor", "red"}}, nullptr},
        {"list_folder_appearance", Json::object(),
         Json::array({{{"path", "f"}, {"icon", "x"}, {"icon_color", "red"}, {"archived", true}}})},
        {"write_type",
         {{"slug", "t"},
          {"name", "T"},
          {"icon", nullptr},
          {"iconColor", nullptr},
          {"props", nullptr},
          {"template", ""}},
         nullptr},
        {"list_types", Json::object(), nullptr},
        {"change_doc_type", {{"relPath", "a.md"}, {"typeSlug", "t"}}, nullptr},
        {"save_doc_as_type",
         {{"relPath", "a.md"}, {"slug", "t2"}, {"name", "T2"}, {"icon", nullptr}, {"iconColor", nullptr}},
         nullptr},
        {"set_tree_order", {{"keys", {"doc:01A", "dir:f"}}}, nullptr},
        {"set_favorites_order", {{"keys", {"doc:01A"}}}, nullptr},
        {"set_item_section", {{"itemKey", "dir:f"}, {"sectionId", id}}, nullptr},
        {"set_bookmark", {{"itemKey", "doc:01A"}, {"bookmarked", true}}, nullptr},
        {"set_item_archived", {{"itemKey", "file:x.png"}, {"archived", true}}, nullptr},
        {"set_full_width", {{"itemKey", "doc:01A"}, {"fullWidth", true}}, nullptr},
        {"list_tree_order", Json::object(), nullptr},
        {"rename_section", {{"id", id}, {"name", "Renamed"}}, nullptr},
        {"reorder_sections", {{"ids", {id}}}, nullptr},
        {"list_sections", Json::object(), Json::array({{{"id", id}, {"name", "Renamed"}, {"position", 0}}})},
        {"delete_section", {{"id", id}}, nullptr},
        {"delete_doc", {{"relPath", "a.md"}}, nullptr},
        {"delete_folder", {{"dirRel", "g"}}, nullptr},
    };
    // Order matters here: move_doc takes a.md to b.md and move_file brings it back for the later
    // rows, write_type makes t before change_doc_type uses it, and the deletions come last.
    for (const auto& c : calls) {
        const ipc::Answer answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.value.dump();
        if (c.answer.is_null()) continue;
        // Going through text gives both sides the table's Json type, whose objects compare without
        // regard to key order.
        EXPECT_EQ(Json::parse(answer.value.dump()), c.answer) << c.command;
    }
    // The table names three item keys, doc:01A, dir:f and file:x.png. Several commands write to
    // the same key without adding a row, and deleting a.md does not lower the count.
    EXPECT_EQ(scalar("select count(*) from tree_order where project_id = $1", {db::param(project.id)}), "3");

    // The helper supplies projectId, so toRel is the one argument left out and the message has to
    // name it.
    const ipc::Answer missing = call("move_doc", {{"fromRel", "a.md"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `toRel` for command `move_doc`: command move_doc missing required key toRel");
}

}  // namespace
}  // namespace pelko::wiki
