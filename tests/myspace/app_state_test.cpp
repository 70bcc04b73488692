#include "myspace/world.hpp"

namespace pelko::test {
namespace {

class AppStateTest : public MySpaceWorld {
protected:
    nlohmann::json key_of(const std::string& scope, const std::string& key) {
        return {{"scope", scope},
                {"ownerId", home_project_id},
                {"appSlug", "board"},
                {"namespace", "ui"},
                {"key", key}};
    }
    void set(const std::string& scope, const std::string& key, nlohmann::json value) {
        nlohmann::json args = key_of(scope, key);
        args["value"] = std::move(value);
        ok("app_state_set", args);
    }
    std::string get(const std::string& scope) {
        return ok("app_state_get",
                  {{"scope", scope}, {"ownerId", home_project_id}, {"appSlug", "board"}, {"namespace", "ui"}})
            .dump();
    }
};

TEST_F(AppStateTest, OnlyTheTwoExactScopesAreAcceptedAndNothingIsWrittenOtherwise) {
    for (const std::string scope : {"Workspace", "project ", "", "a\"b"}) {
        nlohmann::json args = key_of(scope, "k");
        args["value"] = 1;
        std::string quoted =
            "invalid app_state scope: \"" + (scope == "a\"b" ? std::string("a\\\"b") : scope) + "\"";
        EXPECT_EQ(fails("app_state_set", args), quoted);
        args.erase("key");
        args.erase("value");
        EXPECT_EQ(fails("app_state_get", args), quoted);
    }
    EXPECT_EQ(sql("select count(*) from app_state"), "0");
}

TEST_F(AppStateTest, KeysAndObjectMembersComeBackInByteOrder) {
    EXPECT_EQ(get("project"), "{}");
    set("project", "b", 1);
    set("project", "a", nlohmann::json::parse(R"({"zz": 1, "b": {"y": 2, "x": 1}, "B": null, "aaa": 3})"));
    set("project", "B", nullptr);
    // jsonb keeps shorter keys first; the answer is in byte order at every level.
    EXPECT_EQ(get("project"), R"({"B":null,"a":{"B":null,"aaa":3,"b":{"x":1,"y":2},"zz":1},"b":1})");
}

TEST_F(AppStateTest, AWriteReplacesTheWholeValueAndTheScopesAreSeparate) {
    set("project", "k", nlohmann::json::parse(R"({"a": 1, "b": 2})"));
    std::string first = sql("select updated_at from app_state where key = 'k'");
    set("project", "k", nlohmann::json::parse(R"({"c": 3})"));
    set("workspace", "k", "other");
    EXPECT_EQ(get("project"), R"({"k":{"c":3}})");
    EXPECT_EQ(get("workspace"), R"({"k":"other"})");
    EXPECT_EQ(sql("select count(*) from app_state where scope = 'project'"), "1");
    EXPECT_EQ(sql("select updated_at >= $1::timestamptz from app_state where scope = 'project'",
                  {db::param(first)}),
              "t");
}

}  // namespace
}  // namespace pelko::test
