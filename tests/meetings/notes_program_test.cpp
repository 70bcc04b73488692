/*
 * Drives a recorded meeting from a wav file on disk to a stored transcript and a Markdown note,
 * through a running program. Both tests put the state in place themselves: a model file, a mic.wav
 * and a database row that ties the meeting to its project. They then ask over IPC for a retry and
 * poll the row, because the outcome shows there and not in the retry's answer. The program must be
 * started first, since the model and recording paths come from its data folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dictation/history.hpp"
#include "meetings/history.hpp"
#include "meetings/transcribe.hpp"
#include "support/files.hpp"
#include "support/home_program.hpp"
#include "support/pg.hpp"
#include "support/tavlin_ipc.hpp"
#include "support/tiny_whisper.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A recorded session of the real program: its retry over `tavlin ipc` transcribes the spoken
// microphone with the generated model, commits the note, and the note commands find it and file
// it under a home project's storage.
TEST(NotesProgram, ARecordedSessionIsTranscribedNotedAndFiledOverTavlinIpc) {
    test::HomeProgramWorld world("notes_program", "org_notes", "Notes");
    // The last argument also names the folder under world.root where the note is looked for later.
    const workspace::Project plans =
        workspace::ensure_project(world.pool, world.workspace_id, "Plans", "plans");
    ASSERT_EQ(world.start(), "");
    const test::Program& program = *world.program;
    const test::IpcAnswer home = test::tavlin_ipc(program, "create_home_project",
                                                  {{"workspaceId", world.workspace_id}, {"name", "Launch"}});
    ASSERT_TRUE(home.ok) << home.value.dump() << program.err();

    const fs::path models = program.app_data() / "dictation" / "models";
    fs::create_directories(models);
    test::write_tiny_whisper(models / "tiny.gguf");
    const std::string id = uuid::random_v4();
    // The folder carries the meeting's id and its path goes into the row below. It has to exist
    // before the wav is written, and creating it also creates the parent that spoken_clip is
    // given.
    const fs::path audio = program.app_data() / "meetings" / "recordings" / id;
    fs::create_directories(audio);
    dictation::history::write_wav_16k_mono(
        audio / "mic.wav", test::spoken_clip("We ship the notes on Friday", audio.parent_path()));
    meetings::history::insert_recording(world.pool, id, plans.id, std::nullopt, "Standup", audio.string());
    meetings::history::mark_recorded(world.pool, id, 2500);

    const test::IpcAnswer retried = test::tavlin_ipc(program, "meetings_retry_transcription", {{"id", id}});
    ASSERT_TRUE(retried.ok) << retried.value.dump() << program.err();
    EXPECT_EQ(retried.value, nullptr);
    // Queries the row on every call, so the wait below sees each change of status.
    const auto status = [&] {
        return world.scalar("select status from meeting_sessions where id = $1", {db::param(id)});
    };
    // A failed transcription matches neither status, so it uses up the whole wait and the last
    // status is printed.
    ASSERT_TRUE(test::eventually([&] { return status() == "failed_enhance" || status() == "done"; },
                                 std::chrono::seconds(120)))
        << status() << program.err();
    // No engine CLI is installed for this program, so the agent's part is what fails.
    EXPECT_THAT(world.scalar("select error from meeting_sessions where id = $1", {db::param(id)}),
                testing::StartsWith("could not start the project agent: "));

    const test::IpcAnswer transcript = test::tavlin_ipc(program, "meetings_get_transcript", {{"id", id}});
    ASSERT_TRUE(transcript.ok) << transcript.value.dump();
    // The word "hello" is not in the spoken sentence; it is what the generated model puts out. The
    // check shows that the model's text reached the transcript, not that speech was recognised
    // correctly.
    EXPECT_THAT(transcript.value.get<std::string>(),
                testing::AllOf(testing::StartsWith("[00:00] You: "), testing::HasSubstr("hello")));
    const test::IpcAnswer path = test::tavlin_ipc(program, "meetings_note_path", {{"id", id}});
    ASSERT_TRUE(path.ok) << path.value.dump();
    // The title "Standup" gives the file name standup.md, and rel_path is relative to the
    // project's own folder.
    EXPECT_EQ(path.value.dump(),
              Json({{"project_id", plans.id}, {"rel_path", "Meetings/standup.md"}}).dump());
    const fs::path plans_root = world.root / "plans";
    EXPECT_THAT(test::read_file(plans_root / "Meetings/standup.md"),
                testing::HasSubstr("## Transcript\n\n[00:00] You: "));

    const test::IpcAnswer moved = test::tavlin_ipc(program, "meetings_move_to_project",
                                                   {{"sessionId", id}, {"homeProjectId", home.value["id"]}});
    ASSERT_TRUE(moved.ok) << moved.value.dump() << program.err();
    const test::IpcAnswer filed = test::tavlin_ipc(program, "meetings_note_path", {{"id", id}});
    ASSERT_TRUE(filed.ok) << filed.value.dump();
    // After the move the path starts with the home project's folder and is resolved against the
    // storage root. The two checks below tell a move from a copy.
    EXPECT_EQ(filed.value["rel_path"], "launch/Meetings/standup.md");
    EXPECT_TRUE(fs::exists(world.storage_root() / "launch/Meetings/standup.md"));
    EXPECT_FALSE(fs::exists(plans_root / "Meetings/standup.md"));
}

// The only model file is one whose 64 text layers abort the speech engine as it loads, with none
// chosen: the real program's meeting fails naming the model and what happened, the program stays
// up and answers, and with a good file in its place the retry transcribes.
TEST(NotesProgram, AModelThatAbortsTheEngineFailsTheMeetingWhileTheProgramGoesOn) {
    test::HomeProgramWorld world("notes_abort", "org_abort", "Abort");
    const workspace::Project plans =
        workspace::ensure_project(world.pool, world.workspace_id, "Plans", "plans");
    ASSERT_EQ(world.start(), "");
    test::Program& program = *world.program;
    const fs::path models = program.app_data() / "dictation" / "models";
    fs::create_directories(models);
    test::write_tiny_whisper(models / "ggml-layers.gguf", {.text_layers = 64});
    const std::string id = uuid::random_v4();
    const fs::path audio = program.app_data() / "meetings" / "recordings" / id;
    fs::create_directories(audio);
    dictation::history::write_wav_16k_mono(audio / "mic.wav",
                                           test::spoken_clip("We ship on Friday", audio.parent_path()));
    meetings::history::insert_recording(world.pool, id, plans.id, std::nullopt, "Standup", audio.string());
    meetings::history::mark_recorded(world.pool, id, 2500);
    // Status and error come from one query, so they belong to the same moment. In SQL, joining
    // text with null gives null, so without coalesce a row with no error would lose its status
    // too; with it, such a row reads "done|-".
    const auto status = [&] {
        return world.scalar(
            "select status || '|' || coalesce(error, '-') from meeting_sessions where id = $1",
            {db::param(id)});
    };

    ASSERT_TRUE(test::tavlin_ipc(program, "meetings_retry_transcription", {{"id", id}}).ok);
    ASSERT_TRUE(test::eventually([&] { return status().starts_with("failed_transcribe|"); },
                                 std::chrono::seconds(120)))
        << status() << program.err();
    EXPECT_THAT(status(),
                testing::HasSubstr("the speech engine stopped while loading ggml-layers.gguf: aborted"));
    EXPECT_TRUE(program.running()) << program.err();
    EXPECT_TRUE(test::tavlin_ipc(program, "dictation_list_models").ok);

    // The good model is written outside the models folder and then renamed over the bad one, so
    // that folder never holds a half-written file or a second model to pick from.
    const fs::path good = program.app_data() / "good.gguf";
    test::write_tiny_whisper(good);
    fs::rename(good, models / "ggml-layers.gguf");
    ASSERT_TRUE(test::tavlin_ipc(program, "meetings_retry_transcription", {{"id", id}}).ok);
    // The row still says failed_transcribe from the first attempt when the retry is sent. That
    // prefix is not accepted here, so the wait cannot end on the old result.
    ASSERT_TRUE(test::eventually(
        [&] { return status().starts_with("failed_enhance|") || status().starts_with("done|"); },
        std::chrono::seconds(120)))
        << status() << program.err();
    const test::IpcAnswer transcript = test::tavlin_ipc(program, "meetings_get_transcript", {{"id", id}});
    ASSERT_TRUE(transcript.ok) << transcript.value.dump();
    EXPECT_THAT(transcript.value.get<std::string>(), testing::HasSubstr("hello"));
}

}  // namespace
}  // namespace pelko
