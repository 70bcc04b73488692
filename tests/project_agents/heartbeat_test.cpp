/*
 * Checks the heartbeat rules below the command level: first the pure text functions that decide
 * whether a reply is silent or an alert, then the database functions that apply them to a
 * dispatched run. Finalising a run consumes its row in `heartbeat_runs` and compares the alert
 * with the last one kept in `heartbeat_state`, so the order of dispatches and finalisations within
 * a test matters. The last test reads a cached project agent config back from its table.
 */
#include "project_agents/heartbeat.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/db.hpp"
#include "project_agents/cloud_project_agents.hpp"
#include "support/pg.hpp"

namespace pelko::heartbeat {
namespace {

TEST(HeartbeatToken, RepliesAreSilentOnlyWhenTheTokenStandsAtAnEndBesideAShortRemark) {
    // 301 characters, one more than the 300 that still pass as a short remark in the last case
    // below. Beside a token this paragraph must therefore come back as an alert, with the token
    // cut off.
    const std::string long_paragraph = std::string(300, 'x') + "y";
    struct Case {
        std::string reply;
        std::optional<std::string> alert;
    };
    // No value means silent. A short remark is dropped with its token, a token in mid-sentence
    // leaves the whole reply as the alert, and a letter touching the token, as in `HEARTBEAT_OKAY`
    // or `NOHEARTBEAT_OK`, makes it no token at all. A reply without a token is an alert, trimmed
    // at both ends.
    const Case cases[] = {
        {"HEARTBEAT_OK", std::nullopt},
        {"**heartbeat ok**.", std::nullopt},
        {"`Heartbeat-OK`", std::nullopt},
        {"  \n HEARTBEAT_OK \n", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"HEARTBEAT_OKAY", "HEARTBEAT_OKAY"},
        {"Checked. HEARTBEAT_OK", std::nullopt},
        {"HEARTBEAT_OK - nothing new", std::nullopt},
        {"HEARTBEAT_OK\n\n" + long_paragraph, long_paragraph},
        {long_paragraph + "\n\nHEARTBEAT_OK", long_paragraph},
        {"The build HEARTBEAT_OK broke", "The build HEARTBEAT_OK broke"},
        {"  Build failed on main.  ", "Build failed on main."},
        {"NOHEARTBEAT_OK", "NOHEARTBEAT_OK"},
        // A remark of 300 characters counts characters, not bytes.
        {"HEARTBEAT_OK " +
             [] {
                 // Each é takes two bytes in UTF-8, so the remark has 300 characters in 600 bytes;
                 // a limit counted in bytes would turn it into an alert.
                 std::string remark;
                 for (int i = 0; i < 300; ++i) remark += "é";
                 return remark;
             }(),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(strip_heartbeat_token(c.reply), c.alert);
    }
}

TEST(HeartbeatToken, TokensAreMatchedAtTheStartInAnyCaseWithOneSeparator) {
    struct Case {
        const char* text;
        std::optional<std::size_t> length;
    };
    // The length is 9 for `knowledge`, 1 for the separator and 2 for `ok`, 12 in all. Text after
    // the token does not add to it, while a leading blank, a doubled separator or none at all
    // means no match.
    const Case cases[] = {
        {"KNOWLEDGE_OK", 12},
        {"knowledge-ok", 12},
        {"Knowledge Ok and more", 12},
        {"knowledge__ok", std::nullopt},
        {"knowledgeok", std::nullopt},
        {"knowledge_o", std::nullopt},
        {" knowledge_ok", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(token_len_at_start_of(c.text, "knowledge", "ok"), c.length);
    }
    // Dressing goes beyond ASCII blanks: the no-break space counts as well. The hyphen does not,
    // so trimming leaves it in place.
    EXPECT_TRUE(is_token_dressing(U'\u00A0'));
    EXPECT_TRUE(is_token_dressing(U'`'));
    EXPECT_FALSE(is_token_dressing(U'-'));
    EXPECT_EQ(trim_token_dressing("**_ok_** "), "ok");
}

TEST(HeartbeatToken, AlertsAreComparedInNormalForm) {
    EXPECT_EQ(normalize_alert("  Build   FAILED\n on  main  "), "build failed on main");
    // Folding case and white space must work on Unicode too: É becomes é, and the em space U+2003
    // becomes a plain space.
    EXPECT_EQ(normalize_alert("ÉTÉ\u2003Ok"), "été ok");
    EXPECT_EQ(normalize_alert(""), "");
}

// GoogleTest builds a new fixture for each test, so each one starts with a fresh database and no
// runs.
class HeartbeatRuns : public ::testing::Test {
protected:
    db::Pool pool = db::connect(test::fresh_database_url("heartbeat"));

    // Stands in for sending out a heartbeat. The state row is kept if it is already there, so the
    // last alert and its time carry over from run to run; a second dispatch of the same run id is
    // not covered by that clause.
    void dispatch(const std::string& run_id) {
        pool.acquire()->exec(
            R"(insert into heartbeat_state (task_id) values ('task-1') on conflict do nothing)");
        pool.acquire()->exec(R"(insert into heartbeat_runs (task_run_id, task_id) values ($1, 'task-1'))",
                             {db::param(run_id)});
    }
    // Gives the first column of the first row as text, with SQL null as `<null>` so that it can't
    // be mistaken for an empty string.
    std::string scalar(const std::string& sql) {
        return pool.acquire()->exec(sql).get(0, 0).value_or("<null>");
    }
};

TEST_F(HeartbeatRuns, FinalisingForgetsTheRunAndRemembersOnlyNewAlerts) {
    EXPECT_EQ(finalize(pool, "run-0", "anything").kind, HeartbeatOutcome::Kind::NotHeartbeat);

    dispatch("run-1");
    // A silent reply still uses up the run's row, but leaves the remembered alert untouched, here
    // null.
    EXPECT_EQ(finalize(pool, "run-1", "HEARTBEAT_OK").kind, HeartbeatOutcome::Kind::Silent);
    EXPECT_EQ(scalar("select count(*) from heartbeat_runs"), "0");
    EXPECT_EQ(scalar("select last_alert_text from heartbeat_state"), "<null>");
    // Once forgotten, the run is no heartbeat run any more.
    EXPECT_EQ(finalize(pool, "run-1", "HEARTBEAT_OK").kind, HeartbeatOutcome::Kind::NotHeartbeat);

    dispatch("run-2");
    // With 301 characters the remark is one too long to be dropped. The token must be missing from
    // the returned alert and from the stored text.
    HeartbeatOutcome alert = finalize(pool, "run-2", "HEARTBEAT_OK\n\n" + std::string(301, 'a'));
    EXPECT_EQ(alert.kind, HeartbeatOutcome::Kind::Alert);
    EXPECT_EQ(alert.alert, std::string(301, 'a'));
    EXPECT_EQ(scalar("select last_alert_text from heartbeat_state"), std::string(301, 'a'));

    dispatch("run-3");
    EXPECT_EQ(finalize(pool, "run-3", "Disk FULL").kind, HeartbeatOutcome::Kind::Alert);
    // Ages the remembered alert past a day. Without this, run-4 would be silent as run-5 is below,
    // since both repeat the same text in normal form.
    pool.acquire()->exec("update heartbeat_state set last_alert_at = now() - interval '25 hours'");
    dispatch("run-4");
    // A repeat after more than a day is delivered again and moves the time.
    EXPECT_EQ(finalize(pool, "run-4", "disk  full").kind, HeartbeatOutcome::Kind::Alert);
    EXPECT_EQ(scalar("select now() - last_alert_at < interval '1 hour' from heartbeat_state"), "t");
    dispatch("run-5");
    // Run-4 has just set the time to now, so the same alert, differing only in case and spacing,
    // falls within the day and is held back.
    EXPECT_EQ(finalize(pool, "run-5", "Disk full").kind, HeartbeatOutcome::Kind::Silent);

    // Forgetting an unknown run must be harmless; an exception here would fail the test, so no
    // expectation is needed.
    forget_run(pool, "never-dispatched");
}

TEST_F(HeartbeatRuns, TheCachedProjectAgentConfigIsReadAsStored) {
    const std::string workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('W', '/w/cache') returning id)");
    const std::string home =
        pool.acquire()
            ->exec(
                R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'Home', 'uid-1') returning id)",
                {db::param(workspace)})
            .text(0, 0);
    // With no row in the cache the answer is an empty optional, not an error.
    EXPECT_FALSE(cloud_project_agents::cached_config(pool, home));

    pool.acquire()->exec(
        R"(insert into project_agent_cache (home_project_id, name, has_avatar, default_driver) values ($1, 'Scout', true, 'codex'))",
        {db::param(home)});
    std::optional<cloud_project_agents::ProjectAgentConfig> config =
        cloud_project_agents::cached_config(pool, home);
    ASSERT_TRUE(config);
    // Compared as text, so key order counts, and the two columns left out of the insert must
    // appear as explicit nulls.
    EXPECT_EQ(
        config->to_json().dump(),
        R"({"homeProjectId":")" + home +
            R"(","name":"Scout","hasAvatar":true,"defaultDriver":"codex","defaultModel":null,"defaultMode":null})");
}

}  // namespace
}  // namespace pelko::heartbeat
