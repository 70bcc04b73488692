/*
 * Runs the project commands against a SQL database and checks their effect both through the
 * commands' answers and by reading the tables directly. Two kinds of state are covered: the
 * connection a project has chosen per app, in composio_project_connection, and the projects an app
 * is granted to, in capability_attachment. Choices are written by command and removed by a
 * disconnect once the cloud has answered. Grants are seeded by SQL, so that states other than
 * active exist before the scopes are replaced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "composio_world.hpp"
#include "integrations/composio.hpp"
#include "integrations/composio_session.hpp"

namespace pelko::composio {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

class ComposioProjects : public test::ComposioWorld {
protected:
    // The aggregate is null over no rows, so coalesce turns an empty result into an empty string.
    // Project ids are left out: two projects that chose c1 for gmail read as gmail=c1,gmail=c1.
    // `where` is pasted into the statement as SQL text.
    std::string rows(const std::string& where = "true") {
        return sql(
            "select coalesce(string_agg(toolkit_slug || '=' || connection_id, ',' order by "
            "toolkit_slug, connection_id), '') from composio_project_connection where " +
            where);
    }
    // Returns void because ASSERT_EQ needs that; a failure leaves this helper but not the test
    // that called it.
    void pin(const std::string& home, const std::string& toolkit, const std::string& connection) {
        ASSERT_EQ(
            answer_of("composio_set_project_connection",
                      {{"homeProjectId", home}, {"toolkitSlug", toolkit}, {"connectionId", connection}}),
            "null");
    }
    // Inserts past the commands, so a test can start from denied or pending rows, and returns the
    // row id so that the test can follow that same row later.
    std::string grant(const std::string& home, const std::string& slug, const std::string& state) {
        return sql(
            R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state)
               values ($1, 'app', $2, 'project', $3, $4) returning id)",
            {db::param(workspace_id), db::param(slug), db::param(home), db::param(state)});
    }
    // Sorted so that comparisons do not depend on the order of the answer. The check is
    // EXPECT_TRUE since a fatal assertion cannot stand in a function that returns a value.
    std::vector<std::string> scopes(const std::string& slug) {
        const ipc::Answer answer = call("composio_scopes", {{"appSlug", slug}});
        EXPECT_TRUE(answer.ok) << answer.value;
        std::vector<std::string> ids = answer.value.get<std::vector<std::string>>();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(ComposioProjects, AProjectKeepsOneConnectionPerApp) {
    const std::string plan = add_home_project("Plan");
    const std::string ops = add_home_project("Ops");
    const Json pair = {{"homeProjectId", plan}, {"toolkitSlug", "gmail"}};
    // With no row stored, the single lookup answers null and the per-app map leaves the project
    // out.
    EXPECT_EQ(answer_of("composio_project_connection", pair), "null");
    EXPECT_EQ(answer_of("composio_project_connections", {{"toolkitSlug", "gmail"}}), "{}");

    pin(plan, "gmail", "c1");
    EXPECT_EQ(answer_of("composio_project_connection", pair), R"("c1")");
    // Upper-case UUID text names the same project, and the second choice replaces the first.
    std::string upper = plan;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    pin(upper, "gmail", "c2");
    // An empty connection id is a stored choice with its own row, unlike a missing or null id,
    // which deletes the row further down.
    pin(plan, "slack", "");
    EXPECT_EQ(answer_of("composio_project_connection", pair), R"("c2")");
    EXPECT_EQ(rows(), "gmail=c2,slack=");

    pin(ops, "gmail", "c3");
    const Json pinned = Json::parse(answer_of("composio_project_connections", {{"toolkitSlug", "gmail"}}));
    // Compared as parsed JSON, so the order of the two projects is free. The key is Plan's own
    // spelling although the last write used upper case.
    EXPECT_EQ(pinned, (Json{{plan, "c2"}, {ops, "c3"}}));

    // Without a connection id the pair's row goes; a pair without a row is no error.
    for (const Json& forget :
         {Json{{"homeProjectId", plan}, {"toolkitSlug", "gmail"}},
          Json{{"homeProjectId", plan}, {"toolkitSlug", "gmail"}, {"connectionId", nullptr}},
          Json{{"homeProjectId", plan}, {"toolkitSlug", "notion"}}})
        EXPECT_EQ(answer_of("composio_set_project_connection", forget), "null") << forget;
    EXPECT_EQ(answer_of("composio_project_connection", pair), "null");
    // Ops's gmail row and Plan's slack row each share one half of the forgotten pair, and both
    // remain.
    EXPECT_EQ(rows(), "gmail=c3,slack=");

    // A project that does not exist is refused by the foreign key; a deleted one takes its rows.
    const std::string missing = "00000000-0000-4000-8000-000000000001";
    // A well-formed id passes the argument check and fails at the database; malformed text, as in
    // the next call, is refused as an argument.
    EXPECT_EQ(answer_of("composio_set_project_connection",
                        {{"homeProjectId", missing}, {"toolkitSlug", "gmail"}, {"connectionId", "c1"}}),
              "error: home project not found: " + missing);
    EXPECT_EQ(
        answer_of("composio_project_connection", {{"homeProjectId", "not-a-uuid"}, {"toolkitSlug", "x"}}),
        "error: invalid args `homeProjectId` for command `composio_project_connection`: invalid value: "
        "string \"not-a-uuid\", expected UUID");
    sql("delete from home_projects where id = $1", {db::param(ops)});
    EXPECT_EQ(rows(), "slack=");
}

// A disconnect the cloud accepted removes every project's choice of that connection and nothing
// else; one the cloud refused keeps them all.
TEST_F(ComposioProjects, ADisconnectRemovesOnlyTheChoicesOfThatConnection) {
    const std::string plan = add_home_project("Plan");
    const std::string ops = add_home_project("Ops");
    // Two projects share c1, so the successful disconnect has to remove two rows, while the c2
    // choice of one of them must survive.
    pin(plan, "gmail", "c1");
    pin(ops, "gmail", "c1");
    pin(ops, "slack", "c2");

    http().on("DELETE", "/composio/connections/c2",
              FakeResponse::json(404, R"({"message": "no such connection"})"));
    EXPECT_EQ(answer_of("composio_disconnect", {{"connectionId", "c2"}}), "error: no such connection");
    // Status 200 is not enough: the body must parse as JSON before rows are deleted, so an empty
    // one counts as a failure and {} as a success.
    http().on("DELETE", "/composio/connections/c1", FakeResponse::json(200, ""));
    EXPECT_EQ(answer_of("composio_disconnect", {{"connectionId", "c1"}}),
              "error: error decoding response body: parse error at line 1, column 1: syntax error while "
              "parsing value - unexpected end of input; expected '[', '{', or a literal");
    EXPECT_EQ(rows(), "gmail=c1,gmail=c1,slack=c2");

    http().on("DELETE", "/composio/connections/c1", FakeResponse::json(200, "{}"));
    EXPECT_EQ(answer_of("composio_disconnect", {{"connectionId", "c1"}}), "null");
    EXPECT_EQ(rows(), "slack=c2");
}

TEST_F(ComposioProjects, SettingScopesReplacesTheAppsActiveGrants) {
    const std::string plan = add_home_project("Plan");
    const std::string ops = add_home_project("Ops");
    const std::string lab = add_home_project("Lab");
    const std::string unknown = "00000000-0000-4000-8000-000000000002";
    // One gmail row in each of three states, plus an active slack row that the gmail calls must
    // leave alone.
    grant(plan, "gmail", "active");
    grant(lab, "gmail", "denied");
    const std::string pending = grant(ops, "gmail", "pending");
    grant(plan, "slack", "active");

    EXPECT_EQ(scopes("gmail"), std::vector<std::string>{plan});
    // The unknown project is skipped without an error, so Ops is the one grant that results.
    EXPECT_EQ(answer_of("composio_set_scopes", {{"appSlug", "gmail"}, {"homeProjectIds", {unknown, ops}}}),
              "null");
    // Of the three gmail rows, Plan's active one is deleted while Lab's and Ops's remain, hence
    // the count of 2 below.
    EXPECT_EQ(scopes("gmail"), std::vector<std::string>{ops});
    // The pending row turned active instead of a second row; the denied one and other apps stay.
    EXPECT_EQ(sql("select count(*) from capability_attachment where capability_ref = 'gmail'"), "2");
    EXPECT_EQ(sql("select state from capability_attachment where id = $1", {db::param(pending)}), "active");
    EXPECT_EQ(sql("select state from capability_attachment where scope_id = $1", {db::param(lab)}), "denied");
    EXPECT_EQ(scopes("slack"), std::vector<std::string>{plan});
    // Reads the grants from the project's side, where a denied row does not count either.
    EXPECT_EQ(project_app_slugs(pool, ops), std::vector<std::string>{"gmail"});
    EXPECT_TRUE(project_app_slugs(pool, lab).empty());

    // A failure halfway rolls the whole replacement back.
    sql(R"(create function refuse_lab() returns trigger language plpgsql as $$
           begin if new.scope_id = ')" +
        lab + R"('::uuid then raise exception 'refused for the test'; end if; return new; end $$)");
    // Covers updates as well as inserts, because an existing row can be changed in place, as Ops's
    // pending one was.
    sql("create trigger refuse_lab before insert or update on capability_attachment for each row execute "
        "function refuse_lab()");
    EXPECT_EQ(answer_of("composio_set_scopes", {{"appSlug", "gmail"}, {"homeProjectIds", {plan, lab}}}),
              "error: refused for the test");
    // Neither the removal of Ops nor the addition of Plan took hold, although Lab alone was
    // refused.
    EXPECT_EQ(scopes("gmail"), std::vector<std::string>{ops});
    sql("drop trigger refuse_lab on capability_attachment");

    // An empty list is a valid replacement and leaves the app with no active grant.
    EXPECT_EQ(answer_of("composio_set_scopes", {{"appSlug", "gmail"}, {"homeProjectIds", Json::array()}}),
              "null");
    EXPECT_TRUE(scopes("gmail").empty());
    // Malformed text is refused as an argument, whereas the well-formed id of an unknown project
    // was skipped above.
    EXPECT_EQ(answer_of("composio_set_scopes", {{"appSlug", "gmail"}, {"homeProjectIds", {"nope"}}}),
              "error: invalid args `homeProjectIds` for command `composio_set_scopes`: invalid value: string "
              "\"nope\", expected UUID");
}

}  // namespace
}  // namespace pelko::composio
