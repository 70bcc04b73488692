#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "world.hpp"

namespace pelko::test {
namespace {

// Answers keep their keys in the order written.
using OrderedJson = nlohmann::ordered_json;

const char* const NONE =
    R"({"labelsIn":[],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,"location":null,)"
    R"("attachment":null,"from":null,"recipient":null,"subject":null})";

class MailViews : public MailWorld {
protected:
    OrderedJson create(const std::string& name, OrderedJson filters, OrderedJson icon = nullptr,
                       OrderedJson color = nullptr) {
        return ok("email_create_view", {{"accountEmail", ANN},
                                        {"name", name},
                                        {"filters", std::move(filters)},
                                        {"icon", std::move(icon)},
                                        {"color", std::move(color)}});
    }
    std::string rows() { return sql("select count(*) from email_views"); }
};

TEST_F(MailViews, CreatedViewsAreTrimmedNormalizedAndListedInOrder) {
    OrderedJson work = create("  Work  ", {{"labelIds", {"L1"}}, {"inboxOnly", true}}, "briefcase", "");
    EXPECT_EQ(work["name"], "Work");
    EXPECT_EQ(work["icon"], "briefcase");
    EXPECT_EQ(work["color"], "");
    EXPECT_EQ(work["id"].get<std::string>().size(), 36u);
    const std::string normalized =
        R"({"labelsIn":["L1"],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,)"
        R"("location":"inbox","attachment":null,"from":null,"recipient":null,"subject":null})";
    EXPECT_EQ(work["filters"].dump(), normalized);
    EXPECT_EQ(nlohmann::json::parse(sql("select filters::text from email_views where id = $1",
                                        {db::param(work["id"].get<std::string>())})),
              nlohmann::json::parse(normalized));
    EXPECT_EQ(event_count(), 1u);

    // A second view of the same name, and a row an older version wrote, listed normalized and left as it is.
    OrderedJson again = create("Work", OrderedJson::object());
    std::string older =
        sql("insert into email_views (account_email, name, filters, created_at) values ($1, 'Old', "
            "'{\"unread\": true, \"category\": \"social\"}', now() + interval '1 day') returning id",
            {db::param(ANN)});
    OrderedJson listed = ok("email_list_views", {{"accountEmail", ANN}});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], work);
    EXPECT_EQ(listed[1]["id"], again["id"]);
    EXPECT_EQ(listed[1].dump(), R"({"id":")" + again["id"].get<std::string>() +
                                    R"(","name":"Work","filters":)" + NONE + R"(,"icon":null,"color":null})");
    EXPECT_EQ(listed[2]["filters"]["read"], "unread");
    EXPECT_EQ(listed[2]["filters"]["categoriesIn"], OrderedJson::array({"social"}));
    EXPECT_EQ(sql("select filters::text from email_views where id = $1", {db::param(older)}),
              R"({"unread": true, "category": "social"})");
    EXPECT_EQ(ok("email_list_views", {{"accountEmail", BOB}}), OrderedJson::array());
    EXPECT_EQ(event_count(), 2u);

    // One stored filter that does not read fails the whole list.
    sql("update email_views set filters = '[1]' where id = $1", {db::param(older)});
    EXPECT_NE(fails("email_list_views", {{"accountEmail", ANN}}).find("invalid type"), std::string::npos);
}

TEST_F(MailViews, RefusedWritesStoreNothingAndEmitNothing) {
    struct Case {
        const char* command;
        OrderedJson args;
        std::string error;
    };
    OrderedJson valid = create("V", OrderedJson::object());
    const std::size_t events_before = event_count();
    const std::string id = valid["id"];
    const std::vector<Case> cases = {
        {"email_create_view",
         {{"accountEmail", ANN}, {"name", " \u3000\t"}, {"filters", OrderedJson::object()}},
         "view name is empty"},
        {"email_create_view",
         {{"accountEmail", ANN}, {"name", "x"}, {"filters", {{"categoriesNot", {"social", "bogus"}}}}},
         "unknown category 'bogus'"},
        {"email_create_view",
         {{"accountEmail", ANN}, {"name", "x"}, {"filters", {{"category", "Social"}}}},
         "unknown category 'Social'"},
        {"email_update_view",
         {{"accountEmail", ANN},
          {"viewId", id},
          {"name", "x"},
          {"filters", {{"categoriesIn", {"CATEGORY_SOCIAL"}}}}},
         "unknown category 'CATEGORY_SOCIAL'"},
        {"email_update_view",
         {{"accountEmail", ANN}, {"viewId", id}, {"name", ""}, {"filters", OrderedJson::object()}},
         "view name is empty"},
        {"email_update_view",
         {{"accountEmail", BOB}, {"viewId", id}, {"name", "x"}, {"filters", OrderedJson::object()}},
         "view not found"},
        {"email_set_folder_filter",
         {{"accountEmail", ANN}, {"folder", "inbox"}, {"filters", {{"categoriesIn", {"bogus"}}}}},
         "unknown category 'bogus'"},
    };
    for (const Case& c : cases) EXPECT_EQ(fails(c.command, c.args), c.error) << c.args;
    // Arguments that do not read fail before the store is reached.
    EXPECT_NE(fails("email_delete_view", {{"accountEmail", ANN}, {"viewId", "nope"}}).find("viewId"),
              std::string::npos);
    EXPECT_NE(fails("email_create_view", {{"accountEmail", ANN}, {"name", "x"}}).find("filters"),
              std::string::npos);
    EXPECT_NE(fails("email_create_view", {{"accountEmail", ANN}, {"name", "x"}, {"filters", "inbox"}})
                  .find("expected struct ViewFilters"),
              std::string::npos);
    // A view for an account that has no row is refused by the database.
    EXPECT_FALSE(call("email_create_view",
                      {{"accountEmail", "nobody@x.org"}, {"name", "x"}, {"filters", OrderedJson::object()}})
                     .ok);
    EXPECT_EQ(event_count(), events_before);
    EXPECT_EQ(rows(), "1");
    EXPECT_EQ(sql("select name from email_views"), "V");
    EXPECT_EQ(sql("select count(*) from email_folder_filters"), "0");

    // The five categories pass.
    EXPECT_TRUE(call("email_create_view", {{"accountEmail", ANN},
                                           {"name", "c"},
                                           {"filters",
                                            {{"categoriesIn", {"personal", "social", "promotions"}},
                                             {"categoriesNot", {"updates", "forums"}}}}})
                    .ok);
}

TEST_F(MailViews, UpdatesReplaceEverythingAndADeleteTakesOnlyTheAccountsOwnView) {
    OrderedJson view = create("A", {{"subject", "x"}}, "star", "red");
    OrderedJson updated = ok("email_update_view", {{"accountEmail", ANN},
                                                   {"viewId", view["id"]},
                                                   {"name", " B "},
                                                   {"filters", {{"hasAttachment", true}}},
                                                   {"icon", nullptr}});
    EXPECT_EQ(updated["name"], "B");
    EXPECT_TRUE(updated["icon"].is_null());
    EXPECT_TRUE(updated["color"].is_null());
    EXPECT_EQ(updated["filters"]["attachment"], true);
    EXPECT_TRUE(updated["filters"]["subject"].is_null());
    EXPECT_EQ(ok("email_list_views", {{"accountEmail", ANN}}), OrderedJson::array({updated}));
    EXPECT_EQ(event_count(), 2u);

    const std::string id = view["id"];
    EXPECT_EQ(fails("email_delete_view", {{"accountEmail", BOB}, {"viewId", id}}), "view not found");
    EXPECT_EQ(rows(), "1");
    EXPECT_TRUE(ok("email_delete_view", {{"accountEmail", ANN}, {"viewId", id}}).is_null());
    EXPECT_EQ(fails("email_delete_view", {{"accountEmail", ANN}, {"viewId", id}}), "view not found");
    EXPECT_EQ(rows(), "0");
    EXPECT_EQ(event_count(), 3u);
    EXPECT_EQ(
        fails("email_update_view",
              {{"accountEmail", ANN}, {"viewId", id}, {"name", "C"}, {"filters", OrderedJson::object()}}),
        "view not found");
}

TEST_F(MailViews, FolderDefaultsAreKeptPerFolderTextUntilSetToNull) {
    auto get = [&](const std::string& folder) {
        return ok("email_get_folder_filter", {{"accountEmail", ANN}, {"folder", folder}});
    };
    EXPECT_TRUE(get("inbox").is_null());
    ok("email_set_folder_filter",
       {{"accountEmail", ANN}, {"folder", "inbox"}, {"filters", {{"unread", true}}}});
    ok("email_set_folder_filter",
       {{"accountEmail", ANN}, {"folder", "inbox"}, {"filters", {{"from", "ann"}}}});
    EXPECT_EQ(sql("select count(*) from email_folder_filters"), "1");
    EXPECT_EQ(get("inbox")["from"], "ann");
    EXPECT_TRUE(get("inbox")["read"].is_null());
    // Any text is a key, and no other account sees it.
    ok("email_set_folder_filter",
       {{"accountEmail", ANN}, {"folder", "Not A Folder"}, {"filters", OrderedJson::array()}});
    EXPECT_EQ(get("Not A Folder").dump(), NONE);
    EXPECT_TRUE(ok("email_get_folder_filter", {{"accountEmail", BOB}, {"folder", "inbox"}}).is_null());
    // An older row is read normalized.
    sql("update email_folder_filters set filters = '{\"inboxOnly\": true}' where folder = 'inbox'");
    EXPECT_EQ(get("inbox")["location"], "inbox");

    EXPECT_TRUE(
        ok("email_set_folder_filter", {{"accountEmail", ANN}, {"folder", "inbox"}, {"filters", nullptr}})
            .is_null());
    EXPECT_TRUE(get("inbox").is_null());
    EXPECT_TRUE(ok("email_set_folder_filter", {{"accountEmail", ANN}, {"folder", "Not A Folder"}}).is_null());
    EXPECT_TRUE(ok("email_set_folder_filter", {{"accountEmail", ANN}, {"folder", "never"}}).is_null());
    EXPECT_EQ(sql("select count(*) from email_folder_filters"), "0");
    EXPECT_EQ(event_count(), 6u);

    sql("insert into email_folder_filters (account_email, folder, filters) values ($1, 'bad', '\"x\"')",
        {db::param(ANN)});
    EXPECT_EQ(fails("email_get_folder_filter", {{"accountEmail", ANN}, {"folder", "bad"}}),
              "invalid type: string \"x\", expected struct ViewFilters");
}

}  // namespace
}  // namespace pelko::test
