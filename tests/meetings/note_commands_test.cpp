#include "meetings/note_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meeting_world.hpp"
#include "meetings/note.hpp"
#include "support/run_command.hpp"
#include "wiki/docs.hpp"
#include "wiki/relocate.hpp"
#include "wiki/tree.hpp"

namespace pelko::meetings::note_commands {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;

class NoteCommands : public test::MeetingWorld {
protected:
    ipc::Registry registry;
    workspace::Project storage = workspace::ensure_project(pool, workspace.id, "Shared", "shared");
    fs::path storage_root = workspace::project_root(workspace, storage);
    std::string home;

    NoteCommands() {
        register_commands(registry);
        const std::string channel = scalar("select gen_random_uuid()");
        scalar("insert into channel_cache (id, space_project_id) values ($1, $2) returning id",
               {db::param(channel), db::param(storage.id)});
        home = scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
            "'uid-1', $2) returning id",
            {db::param(workspace.id), db::param(channel)});
    }

    ipc::Answer call(const std::string& command, const nlohmann::json& args) {
        return test::run_command(app, registry, command, args);
    }
    // A finished session of `project_id` with its note made.
    std::string noted(const std::string& project_id, const std::string& title = "Weekly sync") {
        const std::string id = session("done", title);
        pool.acquire()->exec("update meeting_sessions set project_id = $2 where id = $1",
                             {db::param(id), db::param(project_id)});
        note::ensure_note_doc(app, pool, *history::get(pool, id), "[00:01] You: hi\n", true);
        return id;
    }
    std::string move(const std::string& id) {
        const ipc::Answer answer =
            call("meetings_move_to_project", {{"sessionId", id}, {"homeProjectId", home}});
        if (!answer.ok) return answer.value.get<std::string>();
        EXPECT_EQ(answer.value, nullptr);
        return "ok";
    }
    std::string note_path(const std::string& id) {
        const ipc::Answer answer = call("meetings_note_path", {{"id", id}});
        return answer.ok ? answer.value.dump() : answer.value.get<std::string>();
    }
    std::string target(const std::string& project_id, const std::string& rel_path) {
        return nlohmann::ordered_json{{"project_id", project_id}, {"rel_path", rel_path}}.dump();
    }
    std::string session_project(const std::string& id) {
        return scalar("select project_id from meeting_sessions where id = $1", {db::param(id)});
    }
    std::string contexts() {
        return scalar(
            "select coalesce(string_agg(project_id || ' ' || rel_path || ' ' || kind, ','), '-') from "
            "project_contexts where home_project_id = $1",
            {db::param(home)});
    }
};

TEST_F(NoteCommands, TheNotePathFollowsTheIndexAndNamesWhatIsMissing) {
    const std::string id = noted(project.id);
    EXPECT_EQ(note_path(id), target(project.id, "Meetings/weekly-sync.md"));
    wiki::move_doc(pool, project.id, "Meetings/weekly-sync.md", "Old/sync.md");
    EXPECT_EQ(note_path(id), target(project.id, "Old/sync.md"));

    EXPECT_EQ(note_path(session("transcribing")), "this meeting has no note document yet");
    EXPECT_EQ(note_path(uuid::random_v4()), "meeting session not found");
    pool.acquire()->exec("delete from pages where project_id = $1", {db::param(project.id)});
    EXPECT_EQ(note_path(id), "the note document is no longer in the wiki");
}

TEST_F(NoteCommands, TheCustomisedPromptIsMadeOnceFromTheBuiltInTextAndNeverReset) {
    const ipc::Answer first = call("meetings_customize_prompt", {{"projectId", project.id}});
    ASSERT_TRUE(first.ok) << first.value.get<std::string>();
    EXPECT_EQ(first.value.dump(), target(project.id, ".agents/meeting-notes-prompt.md"));
    const fs::path file = root / ".agents/meeting-notes-prompt.md";
    const wiki::Doc doc = wiki::read_doc(app, pool, project.id, ".agents/meeting-notes-prompt.md");
    EXPECT_EQ(doc.title, "Meeting notes prompt");
    EXPECT_EQ(doc.type, "doc");
    EXPECT_EQ(doc.body + "\n", std::string(note::BUILTIN_PROMPT));
    EXPECT_EQ(note::resolve_prompt(root), doc.body);

    test::write_file(file, "---\nid: X\n---\nMy own prompt.\n");
    EXPECT_EQ(call("meetings_customize_prompt", {{"projectId", project.id}}).value.dump(),
              target(project.id, ".agents/meeting-notes-prompt.md"));
    EXPECT_EQ(test::read_file(file), "---\nid: X\n---\nMy own prompt.\n");

    // A folder standing at the path is answered as it is.
    fs::create_directories(storage_root / ".agents/meeting-notes-prompt.md");
    EXPECT_EQ(call("meetings_customize_prompt", {{"projectId", storage.id}}).value.dump(),
              target(storage.id, ".agents/meeting-notes-prompt.md"));
    EXPECT_TRUE(fs::is_directory(storage_root / ".agents/meeting-notes-prompt.md"));
    EXPECT_EQ(call("meetings_customize_prompt", {{"projectId", uuid::random_v4()}})
                  .value.get<std::string>()
                  .rfind("project not found", 0),
              0u);
}

TEST_F(NoteCommands, AMoveFilesTheNoteUnderTheHomeProjectsMeetingsFolderOfItsStorage) {
    const std::string id = noted(project.id);
    clear_events();
    EXPECT_EQ(move(id), "ok");
    EXPECT_EQ(session_project(id), storage.id);
    EXPECT_EQ(note_path(id), target(storage.id, "road-map/Meetings/weekly-sync.md"));
    EXPECT_FALSE(fs::exists(root / "Meetings/weekly-sync.md"));
    EXPECT_THAT(test::read_file(storage_root / "road-map/Meetings/weekly-sync.md"),
                testing::HasSubstr("[00:01] You: hi"));
    EXPECT_EQ(contexts(), storage.id + " road-map/Meetings folder");
    EXPECT_EQ(emitted("meetings://sessions-changed").size(), 1u);

    // Moved again: already filed, nothing changes but the event.
    EXPECT_EQ(move(id), "ok");
    EXPECT_EQ(note_path(id), target(storage.id, "road-map/Meetings/weekly-sync.md"));
    EXPECT_EQ(emitted("meetings://sessions-changed").size(), 2u);

    // A session recording into the storage itself: one move inside it, with the wiki's suffix
    // where the name is taken.
    const std::string own = noted(storage.id);
    EXPECT_EQ(note_path(own), target(storage.id, "Meetings/weekly-sync.md"));
    EXPECT_EQ(move(own), "ok");
    EXPECT_EQ(session_project(own), storage.id);
    EXPECT_THAT(nlohmann::json::parse(note_path(own)).at("rel_path").get<std::string>(),
                MatchesRegex("road-map/Meetings/weekly-sync-[0-9a-z]{4}\\.md"));
    EXPECT_FALSE(fs::exists(storage_root / "Meetings/weekly-sync.md"));
}

TEST_F(NoteCommands, AMoveIsRefusedWhileTheNoteIsWrittenWithoutANoteOrStorageAndMendsAFailedFiling) {
    const std::string id = noted(project.id);
    pool.acquire()->exec("update meeting_sessions set status = 'enhancing' where id = $1", {db::param(id)});
    EXPECT_EQ(move(id), "This meeting's note is being written \u2014 try again when it finishes.");
    pool.acquire()->exec("update meeting_sessions set status = 'done' where id = $1", {db::param(id)});
    EXPECT_EQ(move(session("recorded")), "this meeting has no note document to move yet");
    EXPECT_EQ(move(uuid::random_v4()), "meeting session not found");

    const std::string unbound = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Loose', 'uid-2') returning "
        "id",
        {db::param(workspace.id)});
    const ipc::Answer refused =
        call("meetings_move_to_project", {{"sessionId", id}, {"homeProjectId", unbound}});
    EXPECT_EQ(refused.value.get<std::string>().rfind(
                  "could not resolve the project's storage: This project's storage space", 0),
              0u)
        << refused.value.get<std::string>();
    EXPECT_EQ(session_project(id), project.id);
    EXPECT_TRUE(fs::exists(root / "Meetings/weekly-sync.md"));
    EXPECT_TRUE(emitted("meetings://sessions-changed").empty());

    // The filing fails after the note crossed over: the row already names the storage, so the
    // note is still found and a second move files that same note.
    test::write_file(storage_root / "road-map" / "Meetings", "in the way");
    EXPECT_EQ(move(id).rfind("could not file the meeting note under the project's Meetings/ folder: ", 0),
              0u);
    EXPECT_EQ(session_project(id), storage.id);
    EXPECT_EQ(note_path(id), target(storage.id, "weekly-sync.md"));
    fs::remove(storage_root / "road-map" / "Meetings");
    EXPECT_EQ(move(id), "ok");
    EXPECT_EQ(note_path(id), target(storage.id, "road-map/Meetings/weekly-sync.md"));
    EXPECT_EQ(scalar("select count(*) from pages where title = 'Weekly sync'"), "1");
}


TEST_F(NoteCommands, AMoveThatCannotCommitLeavesTheNoteInPlaceAndOneCutShortIsFinishedByTheNextMove) {
    // Another git process holds the storage's index past the commit's wait: the move fails
    // with the lock's message and the note stays in its project, still found.
    const std::string id = noted(project.id);
    test::write_file(storage_root / ".git" / "index.lock", "");
    EXPECT_EQ(move(id).rfind("could not move the meeting note to the project: ", 0), 0u);
    EXPECT_EQ(session_project(id), project.id);
    EXPECT_TRUE(fs::exists(root / "Meetings/weekly-sync.md"));
    EXPECT_FALSE(fs::exists(storage_root / "weekly-sync.md"));
    EXPECT_EQ(note_path(id), target(project.id, "Meetings/weekly-sync.md"));
    fs::remove(storage_root / ".git" / "index.lock");
    EXPECT_EQ(move(id), "ok");
    EXPECT_EQ(note_path(id), target(storage.id, "road-map/Meetings/weekly-sync.md"));

    // The program stopped after the note crossed into the storage, before the row named it:
    // the next move finds the note there by its id and files it.
    const std::string cut = noted(project.id, "Retro");
    wiki::move_to_space(pool, project.id, "Meetings/retro.md", storage.id);
    EXPECT_EQ(session_project(cut), project.id);
    EXPECT_EQ(move(cut), "ok");
    EXPECT_EQ(session_project(cut), storage.id);
    EXPECT_EQ(note_path(cut), target(storage.id, "road-map/Meetings/retro.md"));
    EXPECT_EQ(scalar("select count(*) from pages where title = 'Retro'"), "1");
}

}  // namespace
}  // namespace pelko::meetings::note_commands
