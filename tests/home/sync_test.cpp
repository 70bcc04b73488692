/*
 * Checks how a project's context refs in the database are brought in line with the list the cloud
 * keeps for its channel. `sync()` runs the whole exchange for the `launch` project: a cloud list
 * with entries replaces the local storage refs, and an empty one is filled from them. Each test
 * sets up refs, files and the fake cloud's answer first, then compares `refs(launch)` and the
 * requests the cloud received. Pruning of refs without a file is also tested by a direct call.
 */
#include <gtest/gtest.h>

#include "home/contexts.hpp"
#include "home_world.hpp"

namespace pelko::home {
namespace {

using Json = nlohmann::json;

class Sync : public test::HomeWorld {
protected:
    // Members are initialised in the order they are declared, after the base class. `channel` is
    // looked up from `launch`, so it has to stay below it.
    std::string launch = home("Launch");
    std::string channel = channel_of(launch);
    std::string other =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Other', 'other') returning id",
               {db::param(workspace.id)});

    void sync() { sync_context_refs(pool, launch, channel); }
};

TEST_F(Sync, AWinningCloudListReplacesOnlyTheStorageRefsAndKeepsWhatItSupplied) {
    put("launch/kept.md");
    ref(launch, "launch/kept.md", "doc");
    ref(launch, "launch/local-only.md", "file");
    // A source ref has an empty path, which is why it shows up as " source" in the expected lists.
    ref(launch, "", "source", other);
    // The ref below points at a file that exists. A ref into this same project without its file is
    // pruned in the next test.
    test::write_file(base / "other" / "notes.md", "n\n");
    ref(launch, "notes.md", "doc", other);
    // Three of the six entries are taken. The unknown member `extra` does no harm, and
    // "launch/dir/" is stored without its trailing slash.
    cloud().set_context_refs(channel, Json::parse(R"([
        {"relPath": "launch/kept.md", "kind": "file"},
        {"relPath": "launch/arriving.md", "kind": "doc", "extra": 1},
        {"relPath": "../escape", "kind": "doc"},
        {"relPath": "launch/whole", "kind": "source"},
        {"relPath": "launch/dir/", "kind": "folder"},
        {"relPath": "/etc", "kind": "folder"}
    ])"));
    ::testing::internal::CaptureStderr();
    sync();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // One line is written for each skipped entry, and the rest of the list is still applied.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 3) << warnings;
    EXPECT_NE(warnings.find("warning: skipped context ref from the cloud: invalid path: \"../escape\""),
              std::string::npos);
    // An absolute path is not the storage project's "etc".
    EXPECT_NE(warnings.find("warning: skipped context ref from the cloud: invalid path: \"/etc\""),
              std::string::npos);
    EXPECT_NE(warnings.find("\"launch/whole\" of kind \"source\""), std::string::npos);
    // The cloud's refs stay although their files have not arrived yet; the other project's refs
    // and the source are not the cloud's to replace.
    EXPECT_EQ(refs(launch),
              (std::vector<std::string>{" source", "launch/arriving.md doc", "launch/dir folder",
                                        "launch/kept.md file", "notes.md doc"}));
    // The cloud already had a list, so none is sent back to it.
    EXPECT_EQ(cloud().http().count("PUT", "/channels/" + channel + "/context-refs"), 0u);
}

TEST_F(Sync, AnEmptyCloudListIsSeededByPathThenDeadRefsArePruned) {
    put("launch/b.md");
    ref(launch, "launch/b.md", "doc");
    ref(launch, "launch/a-gone", "folder");
    ref(launch, "launch/c.csv", "file");
    put("launch/c.csv");
    ref(launch, "missing.md", "doc", other);
    sync();
    // The list is sent before pruning, so "launch/a-gone" reaches the cloud although nothing
    // exists at that path. The entries are ordered by path, not by insertion, and "missing.md" is
    // left out because it belongs to the other project.
    EXPECT_EQ(cloud().context_refs(channel), Json::parse(R"([{"relPath":"launch/a-gone","kind":"folder"},
        {"relPath":"launch/b.md","kind":"doc"},{"relPath":"launch/c.csv","kind":"file"}])"));
    // After the upload the local side loses both refs without a file, including the one into the
    // other project.
    EXPECT_EQ(refs(launch), (std::vector<std::string>{"launch/b.md doc", "launch/c.csv file"}));

    // Nothing on either side sends nothing.
    const std::string empty = home("Empty");
    cloud().http().clear_requests();
    sync_context_refs(pool, empty, channel_of(empty));
    EXPECT_EQ(cloud().http().count("PUT", "/channels/" + channel_of(empty) + "/context-refs"), 0u);
}

TEST_F(Sync, ARefIntoAReferencedProjectIsCheckedUnderItsOwnFolder) {
    const std::filesystem::path outside = test::temp_dir("home_outside");
    test::write_file(outside / "here.md", "h\n");
    // A referenced project lives at its own `root_path`, so "here.md" has to be looked up in
    // `outside` and not below the workspace's folder.
    const std::string referenced = scalar(
        "insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Ref', 'ref', "
        "'referenced', $2) "
        "returning id",
        {db::param(workspace.id), db::param(outside.string())});
    ref(launch, "here.md", "doc", referenced);
    ref(launch, "gone.md", "doc", referenced);
    ref(launch, "", "source", referenced);
    // Pruning is called directly, so no cloud list has a part in the result. The source ref stays
    // although its path is empty.
    prune_dead_refs(pool, launch);
    EXPECT_EQ(refs(launch), (std::vector<std::string>{" source", "here.md doc"}));
}

TEST_F(Sync, AFailedReadChangesNothing) {
    ref(launch, "launch/a.md", "doc");
    // The first two answers arrive with status 200 but cannot be read as a list of refs: one is an
    // object, the other has an entry without `kind`. The third fails by its status.
    const std::pair<test::FakeResponse, std::string> cases[] = {
        {test::FakeResponse::json(200, R"({"refs": []})"),
         "error decoding response body: invalid type: map, expected a sequence"},
        {test::FakeResponse::json(200, R"([{"relPath": "a"}])"),
         "error decoding response body: missing field `kind`"},
        {test::FakeResponse::json(502, "bad gateway"),
         "cloud /channels/" + channel + "/context-refs returned 502 Bad Gateway: bad gateway"},
    };
    for (const auto& [answer, message] : cases) {
        cloud().http().on("GET", "/channels/*", answer);
        try {
            sync();
            // Reached only when `sync()` returns without throwing. It records a failure and lets
            // the remaining cases run.
            ADD_FAILURE() << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
        // No file was ever written for "launch/a.md", so the ref would be lost if a failed read
        // still went on to pruning.
        EXPECT_EQ(refs(launch), std::vector<std::string>{"launch/a.md doc"});
    }
}

}  // namespace
}  // namespace pelko::home
