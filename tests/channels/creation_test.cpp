#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_world.hpp"
#include "support/files.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test::channels {
namespace {

using testing::HasSubstr;

// Both greetings are written in the form that messages() returns: number 1, author type, author
// id, state, then the content. A change to the greeting text or to that query has to be mirrored
// here.
constexpr const char* CHANNEL_GREETING =
    "1 agent project-agent done Channel ready. Write a message, or mention the project agent with `@` to put "
    "it to work.";
constexpr const char* DM_GREETING =
    "1 agent project-agent done This is your private DM with the project agent. It still reads the channel "
    "on demand.";

class Creation : public ChannelWorld {
protected:
    // A failed command is reported but does not stop the test; the caller then gets the error
    // value in place of a channel object.
    Json ensure(const std::string& command, const std::string& home) {
        const ipc::Answer answer = call(command, {{"homeProjectId", home}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }

    // Every message of the channel as "seq author_type author_id state content".
    std::vector<std::string> messages(const std::string& channel) {
        // Ordering by channel_seq makes the result comparable with a literal list, since SQL
        // promises no row order without it.
        db::Result result = pool.acquire()->exec(
            R"(select channel_seq || ' ' || author_type || ' ' || author_id || ' ' || state || ' ' || content from messages where channel_id = $1 order by channel_seq)",
            {db::param(channel)});
        std::vector<std::string> rows;
        for (int row = 0; row < result.rows(); ++row) rows.push_back(result.text(row, 0));
        return rows;
    }

    // Sorting by participant_type puts "agent" before "human", which fixes the order of the joined
    // string. A channel without participants would give "<null>", because string_agg over no rows
    // is null.
    std::string participants(const std::string& channel) {
        return scalar(
            R"(select string_agg(participant_type || ':' || participant_id, ',' order by participant_type) from channel_participants where channel_id = $1)",
            {db::param(channel)});
    }

    // The default folder "road-map" belongs to the world's home project, named "Road Map"; it lies
    // inside the shared storage project's folder.
    fs::path agents_md(const std::string& home_folder = "road-map") const {
        return storage_root() / home_folder / ".agents" / "AGENTS.md";
    }

    // Builds the expected key from the person, the agent and the organisation. An empty
    // organisation gives the scope "org:", which is what a workspace without one uses.
    std::string dm_key_for(const std::string& durable_id, const std::string& organisation) {
        return pelko::channels::dm_key({durable_id, "project-agent", "org:" + organisation});
    }
};

TEST_F(Creation, TheChannelIsMadeOnceWithItsGreetingAndOnlyTheAgentAsMember) {
    const Json first = ensure("channels_ensure_channel", home_id);
    const Json second = ensure("channels_ensure_channel", home_id);
    EXPECT_EQ(first["id"], second["id"]);
    // The world's own channel row came first; a fresh home project shows a made one.
    const std::string fresh = add_home_project("Fresh", storage_id);
    const Json made = ensure("channels_ensure_channel", fresh);
    EXPECT_EQ(made["type"], "channel");
    EXPECT_EQ(made["dmKey"], nullptr);
    EXPECT_EQ(made["title"], nullptr);
    EXPECT_EQ(made["systemPrompt"], "");
    EXPECT_EQ(made["homeProjectId"], fresh);
    // The first answer is the stored row, the greeting's seq included, as every later one is.
    EXPECT_EQ(made["seq"], 1);
    // Comparing the whole JSON object shows that finding the channel answers exactly what creating
    // it did, field by field.
    EXPECT_EQ(ensure("channels_ensure_channel", fresh), made);
    const std::string id = made["id"];
    EXPECT_EQ(messages(id), std::vector<std::string>{CHANNEL_GREETING});
    EXPECT_EQ(participants(id), "agent:project-agent");
    // Four ensures have succeeded so far, two per home project, and each one emitted an event,
    // including those that only found an existing row.
    EXPECT_EQ(count_events("channels://changed"), 4u);
    EXPECT_THAT(read_file(transcript(id)),
                HasSubstr("seq=1 author=agent state=done reply_to=- -->\nChannel ready."));

    sign_in();
    // The greeting already took number 1, so the first post by a person gets 2.
    EXPECT_EQ(post("After the greeting", std::nullopt, id)["channelSeq"], 2);

    // An archived channel is never answered again: the next ensure makes a fresh one.
    pool.acquire()->exec("update channels set archived_at = now() where id = $1", {db::param(id)});
    const Json renewed = ensure("channels_ensure_channel", fresh);
    EXPECT_NE(renewed["id"], made["id"]);
    EXPECT_EQ(messages(renewed["id"]), std::vector<std::string>{CHANNEL_GREETING});
}

TEST_F(Creation, FirstEnsuresAtOnceMakeOneChannelAndOneDirectConversation) {
    const std::string durable = sign_in();
    // A new home project has no channel yet, so the callers below compete to create one. The
    // world's own home project already has a row and would not test that.
    const std::string fresh = add_home_project("Fresh", storage_id);
    constexpr int CALLERS = 6;
    std::vector<std::string> channels(CALLERS), dms(CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        // The index is captured by value; by reference, a thread could read it after the loop had
        // moved on. Each thread writes only its own element of vectors sized beforehand, so no
        // lock is needed for the results.
        callers.emplace_back([&, i] {
            channels[i] = pelko::channels::ensure_channel(pool, fresh).id;
            dms[i] = pelko::channels::ensure_dm(pool, fresh, durable).id;
        });
    }
    // The results may be read only after every thread has been joined.
    for (std::thread& caller : callers) caller.join();
    for (int i = 1; i < CALLERS; ++i) {
        EXPECT_EQ(channels[i], channels[0]);
        EXPECT_EQ(dms[i], dms[0]);
    }
    // Twelve calls leave two rows: one channel and one direct conversation. The greeting checks
    // below show that neither was greeted twice.
    EXPECT_EQ(scalar("select count(*) from channels where home_project_id = $1", {db::param(fresh)}), "2");
    EXPECT_EQ(messages(channels[0]), std::vector<std::string>{CHANNEL_GREETING});
    EXPECT_EQ(messages(dms[0]), std::vector<std::string>{DM_GREETING});
}

TEST_F(Creation, TheDirectConversationIsOnePerPersonAndOrganisation) {
    // Nobody is signed in yet, so there is no person to key the conversation by. The command fails
    // before it stores a row or emits an event.
    EXPECT_EQ(call("channels_ensure_dm", {{"homeProjectId", home_id}}).value, "no identity");
    EXPECT_EQ(scalar("select count(*) from channels where type = 'dm'"), "0");
    EXPECT_EQ(count_events("channels://changed"), 0u);

    const std::string durable = sign_in();
    const Json dm = ensure("channels_ensure_dm", home_id);
    EXPECT_EQ(dm["type"], "dm");
    EXPECT_EQ(dm["title"], "Direct message");
    EXPECT_EQ(dm["dmKey"], dm_key_for(durable, ""));
    EXPECT_EQ(dm["homeProjectId"], home_id);
    EXPECT_EQ(participants(dm["id"]), "agent:project-agent,human:" + durable);
    EXPECT_EQ(messages(dm["id"]), std::vector<std::string>{DM_GREETING});
    EXPECT_TRUE(fs::exists(transcript(dm["id"])));

    // Another home project of the same organisation opens the same row.
    const std::string second_home = add_home_project("Second", storage_id);
    // The key holds the person, agent and organisation but no home project, so the second home
    // finds the first one's row. The equality below therefore includes homeProjectId, which still
    // names the first home.
    const Json again = ensure("channels_ensure_dm", second_home);
    EXPECT_EQ(dm["seq"], 1);
    EXPECT_EQ(again, dm);
    EXPECT_EQ(messages(dm["id"]).size(), 1u);
    EXPECT_EQ(count_events("channels://changed"), 2u);

    // A workspace of an organisation gets a conversation of its own, in its own storage.
    const std::string organisation = workspace::ensure_organization(pool, "org_other", "Other").id;
    const std::string other_workspace =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'O', $2) returning id",
               {db::param(organisation), db::param((workspace_root.parent_path() / "other").string())});
    const std::string other_home = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Elsewhere', 'uid-o') "
        "returning id",
        {db::param(other_workspace)});
    const Json other = ensure("channels_ensure_dm", other_home);
    EXPECT_NE(other["id"], dm["id"]);
    EXPECT_EQ(other["dmKey"], dm_key_for(durable, organisation));
    EXPECT_EQ(other["homeProjectId"], other_home);

    // A home project that does not exist fails and tells no one.
    const ipc::Answer missing = call("channels_ensure_dm", {{"homeProjectId", new_id()}});
    EXPECT_FALSE(missing.ok);
    const std::string unknown = new_id();
    const ipc::Answer missing_channel = call("channels_ensure_channel", {{"homeProjectId", unknown}});
    EXPECT_FALSE(missing_channel.ok);
    EXPECT_EQ(missing_channel.value, "home project not found: " + unknown);
    // The three events come from the three successful ensures: the first conversation, its repeat
    // and the other organisation's. The two failed calls add none.
    EXPECT_EQ(count_events("channels://changed"), 3u);
}

TEST_F(Creation, TheSystemPromptIsStoredAsGivenAndAnUnknownChannelStillAnswersNull) {
    // The leading spaces and the final line break are there to show that storing the prompt trims
    // nothing.
    const std::string prompt = "  You are terse.\n";
    EXPECT_EQ(call("channels_set_system_prompt", {{"channelId", channel_id}, {"prompt", prompt}}).value,
              nullptr);
    EXPECT_EQ(scalar("select system_prompt from channels where id = $1", {db::param(channel_id)}), prompt);
    const ipc::Answer unknown =
        call("channels_set_system_prompt", {{"channelId", new_id()}, {"prompt", "x"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, nullptr);
    // Both calls emitted an event, even the one whose channel id matched no row.
    EXPECT_EQ(count_events("channels://changed"), 2u);
}

TEST_F(Creation, AnEnsureMovesThePersonaIntoTheProjectContextOnce) {
    // The result expected from "Old line" and the persona "  Be brief.  ": the missing line break
    // is added, a blank line and the heading follow, and the persona is written trimmed.
    const std::string five_lines = "Old line\n\n## Project context\n\nBe brief.\n";
    struct Case {
        const char* name;
        std::string persona;
        // The file before the ensure; none: there is none.
        std::optional<std::string> file;
        // The file after it; none: there is still none.
        std::optional<std::string> expected_file;
        std::string expected_persona;
        bool reports_failure;
    };
    // A persona is cleared once its text is in the file, whether it was just added or was found
    // there, as "Be brief." is inside "Be brief. Always.". A blank persona creates no file and
    // stays as stored. The lone byte \xe9 is not valid UTF-8: the file keeps its bytes, the
    // persona stays in the database and the failure goes to stderr, yet the ensure still succeeds.
    const Case cases[] = {
        {"a line without its final break", "  Be brief.  ", "Old line", five_lines, "", false},
        {"the persona is already there", "Be brief.", "Intro\nBe brief. Always.\n",
         "Intro\nBe brief. Always.\n", "", false},
        {"no file yet", "\tBe brief.\n", std::nullopt, "## Project context\n\nBe brief.\n", "", false},
        {"a blank persona", " \n\t ", std::nullopt, std::nullopt, " \n\t ", false},
        {"a file that is not UTF-8", "Be brief.", "caf\xe9\n", "caf\xe9\n", "Be brief.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one channel and one folder. Removing .agents here and setting the prompt
        // below clears what the previous case left.
        fs::remove_all(agents_md().parent_path());
        if (c.file) write_file(agents_md(), *c.file);
        pelko::channels::set_system_prompt(pool, channel_id, c.persona);

        // Capturing starts right before the ensure, so the text compared below holds only what
        // that call printed. Each capture must be ended by GetCapturedStderr before the next case
        // starts another.
        testing::internal::CaptureStderr();
        const Json ensured = ensure("channels_ensure_channel", home_id);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ensured["id"], channel_id);
        // The answer is the row as it was read.
        EXPECT_EQ(ensured["systemPrompt"], c.persona);
        EXPECT_EQ(scalar("select system_prompt from channels where id = $1", {db::param(channel_id)}),
                  c.expected_persona);
        if (c.expected_file) {
            EXPECT_EQ(read_file(agents_md()), *c.expected_file);
        } else {
            EXPECT_FALSE(fs::exists(agents_md()));
        }
        if (c.reports_failure) {
            EXPECT_THAT(printed, HasSubstr("pelko: persona\u2192AGENTS.md migration failed: "));
        } else {
            EXPECT_EQ(printed, "");
        }
    }

    // A second ensure after a move changes nothing.
    write_file(agents_md(), "Old line");
    // The first ensure moves the persona and empties the stored prompt, so the second has nothing
    // to move and the section appears in the file just once.
    pelko::channels::set_system_prompt(pool, channel_id, "  Be brief.  ");
    ensure("channels_ensure_channel", home_id);
    ensure("channels_ensure_channel", home_id);
    EXPECT_EQ(read_file(agents_md()), five_lines);
}

}  // namespace
}  // namespace pelko::test::channels
