/*
 * Sends uploads and storage queries through registered commands, then checks the answers, files on
 * disk, database rows, git log and recorded events. The fixture links a home project to a channel
 * and that channel to a mirrored Space, so the tests share one storage root and one event list.
 * Tests pass through upload or call, which run the handler and hand back its answer as a value.
 * Most expectations compare that answer as one line of text, with refusals marked by an "error: "
 * start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "channels/storage.hpp"
#include "core/app.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "formats/wiki.hpp"
#include "spaces/spaces.hpp"
#include "storage_world.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "wiki/commands.hpp"
#include "wiki/docs.hpp"

namespace pelko::channels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::new_id;

// A home project "Launch Plan" already bound, anchored and mirrored, so its storage resolves
// from local rows; the commands run as the dispatcher runs them, their events recorded.
class Attachments : public test::StorageWorld {
protected:
    const std::string space = new_id();
    const std::string channel = new_id();
    std::string home_project;
    // Folder of the mirrored Space. The home project's own folder, "launch-plan", lies below it
    // and is not made by the constructor.
    fs::path storage_root;
    App app;
    ipc::Registry registry;
    // The listener takes this lock for its appends, so a test that reads several entries holds it
    // too.
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> events;

    Attachments() {
        // The Space is mirrored first, then the channel is anchored to it and the home project
        // bound to the channel. Storage is found by following these links from the home project,
        // so a missing one would send the resolution to the cloud.
        spaces::materialize(pool, workspace.id, team::Space{space, "General", "general", std::nullopt});
        storage_root = base / spaces::slug_for("General", space);
        cache_channel(channel, space);
        home_project = home("Launch Plan", "uid-launch", channel);
        // Handlers are run with this app, so its state has to be in place before the first call.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        // The ordered payload is dumped and parsed into plain Json, which sorts its keys, so
        // comparisons don't depend on the order in which a handler wrote them.
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(event, Json::parse(payload.dump()));
        });
        register_storage_commands(registry);
        wiki::register_commands(registry);
    }

    // Runs one command and returns what its handler replied. The command has to be registered, as
    // the lookup is dereferenced unchecked, and the reply has to arrive before run_handler
    // returns, because the callback writes to a local variable.
    ipc::Answer call(const std::string& command, ipc::Payload payload) {
        ipc::Answer answer;
        ipc::Invocation invocation{
            command, std::move(payload), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, registry.find(command)->handler, invocation);
        return answer;
    }
    // The upload of `bytes` with these headers; the home project's header unless one is given.
    ipc::Answer upload(const std::string& command, const std::string& bytes,
                       std::map<std::string, std::string> headers) {
        // emplace leaves an entry that is already there, so a test's own value wins. The map
        // compares keys by case, so the key must be spelled in lower case to count as the same
        // one.
        headers.emplace("x-upload-home-project", home_project);
        return call(command, ipc::Bytes{bytes, std::move(headers)});
    }
    // Success becomes the JSON text, so a string keeps its quotes and an empty result reads
    // "null". A failure must hold a string, or get throws.
    std::string outcome(const ipc::Answer& answer) {
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }
    // The six hex digits that stored names carry before the extension. They come from the content,
    // so different bytes under one file name get different paths.
    static std::string prefix(const std::string& bytes) { return wiki::sha256_hex(bytes).substr(0, 6); }
};

// Decoding comes first, then the check for UTF-8, then the naming of the stored file. A raw byte
// outside ASCII or a line break makes the header count as missing, while a tab is let through and
// turned into "_".
TEST_F(Attachments, TheFileNameHeaderIsVisibleAsciiPercentDecodedToUtf8AndEndsInUploads) {
    const std::string bytes = "%PDF-1.7 bytes";
    const std::string six = prefix(bytes);
    // A percent sign without two hex digits after it stays as text: "%zz%.txt" decodes to itself
    // and is stored as "_zz_". Of "../../AGENTS.md" just the last part is kept. The error index
    // counts decoded bytes: in "ok%E2%82x.txt" the two bytes at index 2 begin a three-byte
    // character that "x" breaks off, whereas "ok%F0%9F%98" simply ends too early.
    const struct {
        // Empty and absent differ: an empty name is stored as "attachment", an absent header is
        // refused.
        std::optional<std::string> header;  // none: no header at all
        std::string outcome;
    } cases[] = {
        {"r%C3%A9sum%C3%A9.pdf", "\"uploads/résumé-" + six + ".pdf\""},
        // The "+" survives decoding; the upload's own naming turns it into "_".
        {"a+b.txt", "\"uploads/a_b-" + six + ".txt\""},
        {"", "\"uploads/attachment-" + six + "\""},
        {"..%2F..%2FAGENTS.md", "\"uploads/AGENTS-" + six + ".md\""},
        {"tab\there.txt", "\"uploads/tab_here-" + six + ".txt\""},
        {"%zz%.txt", "\"uploads/_zz_-" + six + ".txt\""},
        {"%FF.txt", "error: bad filename encoding: invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok%E2%82x.txt", "error: bad filename encoding: invalid utf-8 sequence of 2 bytes from index 2"},
        {"ok%F0%9F%98", "error: bad filename encoding: incomplete utf-8 byte sequence from index 2"},
        {"%ED%A0%80.txt", "error: bad filename encoding: invalid utf-8 sequence of 1 bytes from index 0"},
        {"résumé.pdf", "error: missing x-upload-filename header"},
        {"line\nbreak.txt", "error: missing x-upload-filename header"},
        {std::nullopt, "error: missing x-upload-filename header"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        // Mixed case here and lower case in the other tests must both be found, so the lookup of
        // headers ignores case.
        if (c.header) headers["X-Upload-Filename"] = *c.header;
        EXPECT_EQ(outcome(upload("channel_attachment_save_local", bytes, headers)), c.outcome)
            << c.header.value_or("<none>");
    }
    // Nothing landed outside the home project's upload folder.
    EXPECT_FALSE(fs::exists(storage_root / "AGENTS.md"));
    // Two steps up from "launch-plan/uploads" is the storage root, and two steps up from
    // "launch-plan" is the base folder, so both places are checked.
    EXPECT_FALSE(fs::exists(base / "AGENTS.md"));
    EXPECT_TRUE(fs::is_regular_file(storage_root / "launch-plan" / "uploads" / ("AGENTS-" + six + ".md")));
}

// The rows show the order of the checks: kind of body, home project header, its UUID form, the
// remaining headers, and the lookup of the home project last. The rows that lack an attachment id
// or file name also carry an unknown home project, yet it is the header that gets reported.
TEST_F(Attachments, TheHomeProjectHeaderAndTheRawBodyAreCheckedFirst) {
    const std::string unknown_home = new_id();
    const struct {
        const char* command;
        ipc::Payload payload;
        std::string error;
    } cases[] = {
        {"channel_attachment_materialize", Json{{"bytes", "x"}},
         "attachment materialize expects a raw binary body"},
        {"channel_attachment_save_local", Json::object(), "attachment save expects a raw binary body"},
        {"channel_attachment_save_local", ipc::Bytes{"x", {{"x-upload-filename", "a.txt"}}},
         "missing x-upload-home-project header"},
        {"channel_attachment_save_local",
         ipc::Bytes{"x", {{"x-upload-home-project", "abc"}, {"x-upload-filename", "a.txt"}}},
         "bad home project id: invalid value: string \"abc\", expected UUID"},
        {"channel_attachment_materialize",
         ipc::Bytes{"x", {{"x-upload-home-project", new_id()}, {"x-upload-filename", "a.txt"}}},
         "missing x-upload-attachment-id header"},
        {"channel_attachment_save_local", ipc::Bytes{"", {{"x-upload-home-project", new_id()}}},
         "missing x-upload-filename header"},
        {"channel_attachment_save_local",
         ipc::Bytes{"x", {{"x-upload-home-project", unknown_home}, {"x-upload-filename", "a.txt"}}},
         "home project not found: " + unknown_home},
    };
    for (const auto& c : cases) {
        // Uses call, since upload would fill in the home project header and hide the row that
        // lacks it.
        const ipc::Answer answer = call(c.command, c.payload);
        EXPECT_EQ(outcome(answer), "error: " + c.error) << c.command;
    }
    // A refused upload must stop before the project folder is made.
    EXPECT_FALSE(fs::exists(storage_root / "launch-plan"));
    EXPECT_TRUE(events.empty());
}

// Uploading twice under one attachment id keeps both files and both commits, but a single row that
// points at the newer file.
TEST_F(Attachments, AnAttachmentIsCommittedRecordedOnceWithItsLatestPathAndAnnounced) {
    const std::map<std::string, std::string> headers = {{"x-upload-attachment-id", "att_1"},
                                                        {"x-upload-filename", "notes.txt"}};
    ASSERT_EQ(outcome(upload("channel_attachment_materialize", "first", headers)), "null");
    const std::string first = "uploads/notes-" + prefix("first") + ".txt";
    // Read between the two uploads, so the comparison below shows that the second one left the
    // creation time alone.
    const std::string created =
        scalar("select created_at::text from attachment_uploads where attachment_id = 'att_1'");
    ASSERT_EQ(outcome(upload("channel_attachment_materialize", "second", headers)), "null");
    const std::string second = "uploads/notes-" + prefix("second") + ".txt";

    EXPECT_EQ(
        scalar("select count(*) || ' ' || home_project_id || ' ' || rel_path || ' ' || created_at::text "
               "from attachment_uploads group by home_project_id, rel_path, created_at"),
        "1 " + home_project + " " + second + " " + created);
    EXPECT_EQ(test::read_file(storage_root / "launch-plan" / first), "first");
    // git lists the newest commit first, so the second upload leads. The whole log is compared,
    // which also shows that mirroring the Space added no commit of its own.
    const auto [status, log] = test::run_git({"-C", storage_root.string(), "log", "--format=%s"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log, "pelko: update launch-plan/" + second + "\npelko: update launch-plan/" + first + "\n");

    // Events name the Space and a path from its root, "launch-plan/uploads/...", while the row
    // above holds the path from the home project, "uploads/...".
    const Json expected = Json::array(
        {Json::array({"file-changed", {{"project_id", space}, {"rel_path", "launch-plan/" + first}}}),
         Json::array({"file-changed", {{"project_id", space}, {"rel_path", "launch-plan/" + second}}})});
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(Json(events), expected);
}

TEST_F(Attachments, AgentSaveUploadTestsCommaThenDecodingThenTarget) {
    const std::string text = "plain words";  // "cGxhaW4gd29yZHM="
    const std::string data = "data:image/png;base64,cGxhaW4gd29yZHM=";
    // Offsets count from after the comma, so the "@" of "cGxh@W4=" is at 4. In "cGxhaW5=" the "5"
    // stands for 57, binary 111001, and its two lowest bits fall outside the last byte and must be
    // zero; "4" is 56, 111000, and passes. Rows with bad data name no target either, yet the data
    // error is the one reported.
    const struct {
        Json args;
        std::string error;
    } refused[] = {
        {{{"dataUrl", "no comma @@"}, {"filename", "a.png"}}, "invalid data url"},
        {{{"dataUrl", "data:,cGxh@W4="}, {"filename", "a.png"}}, "invalid base64 symbol \"@\" at offset 4"},
        {{{"dataUrl", "data:,cGxhaW4"}, {"filename", "a.png"}}, "invalid base64 length 7"},
        {{{"dataUrl", "data:,cGxhaW5="}, {"filename", "a.png"}},
         "invalid base64 last symbol \"5\" at offset 6"},
        {{{"dataUrl", data}, {"filename", "a.png"}}, "no upload target (missing project or workspace)"},
        {{{"dataUrl", "data:,"}, {"filename", "a.png"}, {"workspaceId", workspace.id}}, "empty file"},
    };
    for (const auto& c : refused) EXPECT_EQ(outcome(call("agent_save_upload", c.args)), "error: " + c.error);
    EXPECT_TRUE(events.empty());

    // The digits are taken from the decoded bytes, not from the data URL.
    const std::string stored = "a-" + prefix(text) + ".png";
    // The home project wins over the workspace; then the workspace's Personal project, made on
    // the way, until the workspace has a personal Space.
    const ipc::Answer to_home = call("agent_save_upload", Json{{"dataUrl", data},
                                                               {"filename", "a.png"},
                                                               {"homeProjectId", home_project},
                                                               {"workspaceId", workspace.id}});
    // This command answers with the path below the storage root written out in full, unlike
    // channel_attachment_save_local, which answers "uploads/...".
    EXPECT_EQ(outcome(to_home), Json((storage_root / "launch-plan" / "uploads" / stored).string()).dump());
    const ipc::Answer to_personal = call(
        "agent_save_upload", Json{{"dataUrl", data}, {"filename", "a.png"}, {"workspaceId", workspace.id}});
    EXPECT_EQ(outcome(to_personal), Json((base / "personal" / "uploads" / stored).string()).dump());
    const std::string own = new_id();
    // The next call has the same arguments as the last; the mirrored personal Space alone moves
    // its target.
    spaces::materialize(pool, workspace.id, team::Space{own, "Personal", "personal", std::nullopt});
    const ipc::Answer to_space = call(
        "agent_save_upload", Json{{"dataUrl", data}, {"filename", "a.png"}, {"workspaceId", workspace.id}});
    const fs::path own_root = base / spaces::slug_for("Personal", own);
    EXPECT_EQ(outcome(to_space), Json((own_root / "uploads" / stored).string()).dump());
    EXPECT_EQ(test::read_file(own_root / "uploads" / stored), text);

    std::lock_guard lock(events_mutex);
    // The middle event belongs to the Personal project, whose id this test has not looked up, so
    // just the count covers it.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second, Json({{"project_id", space}, {"rel_path", "launch-plan/uploads/" + stored}}));
    // A file in the personal Space lies directly under its "uploads", with no project folder in
    // front.
    EXPECT_EQ(events[2].second, Json({{"project_id", own}, {"rel_path", "uploads/" + stored}}));
}

TEST_F(Attachments, TheHomeProjectsFolderAndSpaceAreAnsweredFromItsStorage) {
    EXPECT_EQ(outcome(call("channel_home_project_folder", Json{{"homeProjectId", home_project}})),
              Json((storage_root / "launch-plan").string()).dump());
    // The answer is compared as text, so "projectId" has to come before "name".
    EXPECT_EQ(outcome(call("home_project_space", Json{{"homeProjectId", home_project}})),
              R"({"projectId":")" + space + R"(","name":"General"})");
    EXPECT_EQ(outcome(call("home_project_storage", Json{{"homeProjectId", home_project}})),
              Json(space).dump());
    const std::string unknown_home = new_id();
    EXPECT_EQ(outcome(call("home_project_storage", Json{{"homeProjectId", unknown_home}})),
              "error: home project not found: " + unknown_home);
    // Asking for the folder names it without making it.
    EXPECT_FALSE(fs::exists(storage_root / "launch-plan"));
}

}  // namespace
}  // namespace pelko::channels
