#include "home/app_query.hpp"

#include "collections/operations.hpp"
#include "identity/identity.hpp"
#include "myspace/world.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// Two managed projects, "shared" (the storage project of the home projects Plan and Q3) and
// "other", each with collections of records.
class AppQueryTest : public MySpaceWorld {
protected:
    void SetUp() override {
        MySpaceWorld::SetUp();
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        storage = workspace::ensure_project(pool, workspace_id, "Shared", "shared").id;
        other = workspace::ensure_project(pool, workspace_id, "Other", "other").id;
        anchor(home_project_id, storage);
        q3 = add_home_project(workspace_id, "Q3");
        anchor(q3, storage);

        tasks = collection(other, "Tasks", std::nullopt);
        alpha = record(other, tasks, {{"effort", 3}, {"id", "shadowed"}}, "Alpha");
        beta = record(other, tasks, {{"effort", 1}}, std::nullopt);
        std::string gone = record(other, tasks, {{"effort", 2}}, "Gone");
        collections::set_record_archived(pool, other, tasks, gone, true);
        plan_tasks = collection(storage, "Tasks", "plan");
        record(storage, plan_tasks, {{"size", 2}}, "Inner");
        board = collection(storage, "Board", std::nullopt);
        record(storage, board, {{"stage", "open"}}, "Card");
    }

    void anchor(const std::string& home, const std::string& project) {
        std::string channel = sql("select gen_random_uuid()");
        sql("insert into channel_cache (id, space_project_id) values ($1, $2)",
            {db::param(channel), db::param(project)});
        sql("update home_projects set channel_id = $1 where id = $2", {db::param(channel), db::param(home)});
    }

    std::string collection(const std::string& project, const std::string& name,
                           std::optional<std::string> dir) {
        return collections::create_collection(pool, project, name, std::nullopt, dir).rel_path;
    }

    std::string record(const std::string& project, const std::string& coll, Json data,
                       std::optional<std::string> title) {
        std::string id = collections::create_record(pool, project, coll).rec_id;
        collections::write_record(pool, project, coll, id, data, std::nullopt, title);
        return id;
    }

    Json args(const std::string& scope, const std::string& project, const std::string& coll,
              Json filter = nullptr, Json sort = nullptr) {
        return {{"scope", scope},     {"ownerId", scope == "workspace" ? workspace_id : home_project_id},
                {"project", project}, {"collRel", coll},
                {"filter", filter},   {"sort", sort}};
    }

    std::string storage, other, q3, tasks, plan_tasks, board, alpha, beta;
};

TEST_F(AppQueryTest, EachScopeReachesWhatItMayRead) {
    struct Case {
        std::string scope, project, coll;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"workspace", "other", tasks, {"Alpha", ""}},     {"workspace", other, tasks, {"Alpha", ""}},
        {"workspace", "plan", "tasks", {"Inner"}},        {"workspace", home_project_id, "tasks", {"Inner"}},
        {"project", "shared", board, {"Card"}},           {"project", storage, "plan/tasks", {"Inner"}},
        {"project", "plan", "tasks", {"Inner"}},          {"project", home_project_id, "tasks", {"Inner"}},
        {"workspace", "other", "no/such/collection", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> titles;
        for (const auto& row : ok("app_query", args(c.scope, c.project, c.coll)))
            titles.push_back(row.value("title", ""));
        EXPECT_EQ(titles, c.titles) << c.scope << " " << c.project << " " << c.coll;
    }
}

TEST_F(AppQueryTest, RefusalsQuoteTheReference) {
    const std::string artifact =
        "a project artifact can only query its own project's collections (asked for ";
    EXPECT_EQ(fails("app_query", args("project", "other", tasks)), artifact + "\"other\")");
    EXPECT_EQ(fails("app_query", args("project", "q3", "tasks")), artifact + "\"q3\")");
    EXPECT_EQ(fails("app_query", args("project", q3, "tasks")), artifact + "\"" + q3 + "\")");
    std::string missing = fails("app_query", args("workspace", " other", tasks));
    EXPECT_EQ(missing.rfind(
                  "no project or Space with id or folder name \" other\" in this workspace. Pass either", 0),
              0u)
        << missing;
    EXPECT_NE(missing.find("it appears after the next spaces sync."), std::string::npos);
    EXPECT_EQ(fails("app_query", args("Project", "other", tasks)), "invalid app_state scope: \"Project\"");
}

TEST_F(AppQueryTest, RowsCarryIdAndTitleAndASortOverridesTheManualOrder) {
    collections::set_record_order(pool, other, tasks, {alpha, beta});
    Json rows = ok("app_query", args("workspace", "other", tasks));
    ASSERT_EQ(rows.size(), 2u);
    // The record id wins over an "id" value; a record without a title has no "title".
    EXPECT_EQ(nlohmann::ordered_json(ok("app_query", args("workspace", "other", tasks)))[0].dump(),
              R"({"effort":3,"id":")" + alpha + R"(","title":"Alpha"})");
    EXPECT_EQ(rows[1], (Json{{"effort", 1}, {"id", beta}}));
    for (const Json& sort : {Json(nullptr), Json::object(), Json("effort")}) {
        EXPECT_EQ(ok("app_query", args("workspace", "other", tasks, nullptr, sort))[0]["id"], alpha) << sort;
    }
    EXPECT_EQ(ok("app_query", args("workspace", "other", tasks, nullptr, {{"effort", "asc"}}))[0]["id"],
              beta);
    Json filtered = ok("app_query", args("workspace", "other", tasks, {{"effort", 1}}));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0]["id"], beta);
}

}  // namespace
}  // namespace pelko::test
