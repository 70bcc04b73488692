#include "home/contexts.hpp"

#include <gtest/gtest.h>

#include "home_world.hpp"
#include "index/changes.hpp"
#include "index/source.hpp"
#include "platform/fs_watch.hpp"
#include "support/errors.hpp"

namespace pelko::home {
namespace {

using Json = nlohmann::json;

class ContextRefs : public test::HomeWorld {
protected:
    Json add_args(const std::string& home_project_id, const std::string& rel_path, const std::string& kind,
                  const std::optional<std::string>& project = std::nullopt) {
        return {{"homeProjectId", home_project_id},
                {"projectId", project.value_or(storage.id)},
                {"relPath", rel_path},
                {"kind", kind}};
    }
    std::string referenced_project(const std::string& slug) {
        const std::filesystem::path folder = test::temp_dir("home_src") / slug;
        std::filesystem::create_directories(folder);
        return scalar(
            "insert into projects (workspace_id, name, slug, mode, root_path) values ($1, $2, $2, "
            "'referenced', $3) "
            "returning id",
            {db::param(workspace.id), db::param(slug), db::param(folder.string())});
    }
};

TEST_F(ContextRefs, AddRefusesWhatCannotBeARefOfItsKind) {
    const std::string launch = home("Launch");
    const std::string elsewhere =
        scalar("insert into workspaces (name, root_path) values ('Other', '/o') returning id");
    const std::string foreign =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Far', 'far') returning id",
               {db::param(elsewhere)});
    struct Case {
        std::string rel_path;
        std::string kind;
        std::optional<std::string> project;
        std::string expected;
    };
    const Case cases[] = {
        {"../secrets", "doc", {}, "error: invalid path: \"../secrets\""},
        {"a/.git/config", "file", {}, "error: invalid path: \"a/.git/config\""},
        {std::string(100'000, 'a'),
         "doc",
         {},
         "error: invalid path: \"" + std::string(64, 'a') +
             "\"\u2026 (100000 bytes), longer than 2048 bytes"},
        {"", "doc", {}, "error: path must not be empty: \"\""},
        {"/", "folder", {}, "error: invalid path: \"/\""},
        {"/etc/passwd", "file", {}, "error: invalid path: \"/etc/passwd\""},
        {"/docs/", "folder", {}, "error: invalid path: \"/docs/\""},
        {"", "file", {}, "error: path must not be empty: \"\""},
        {"notes", "source", {}, "error: a source ref names a whole project and takes no path: \"notes\""},
        {"plan.md", "doc", foreign,
         "error: no project with id or folder name \"" + foreign + "\" in this workspace"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome("add_home_context", add_args(launch, c.rel_path, c.kind, c.project)), c.expected)
            << c.rel_path << " " << c.kind;
    EXPECT_EQ(
        outcome("add_home_context", add_args(launch, "x.png", "image")),
        "error: invalid args `kind` for command `add_home_context`: unknown variant `image`, expected one "
        "of `doc`, `folder`, `file`, `source`");
    EXPECT_TRUE(refs(launch).empty());
    // Nothing refused reached the cloud.
    EXPECT_EQ(cloud().http().count("PUT", "/channels/" + channel_of(launch) + "/context-refs"), 0u);

    // A usable path is stored in its clean form; a whole source takes the empty path.
    EXPECT_EQ(value("add_home_context", add_args(launch, "docs/", "folder"))["rel_path"], "docs");
    const std::string src = referenced_project("src");
    EXPECT_EQ(value("add_home_context", add_args(launch, "", "source", src))["rel_path"], "");
}

TEST_F(ContextRefs, ReAddingTakesTheNewKindAndKeepsTheId) {
    const std::string launch = home("Launch", false);
    const Json first = value("add_home_context", add_args(launch, "launch/data", "file"));
    const Json again = value("add_home_context", add_args(launch, "launch/data", "folder"));
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["kind"], "folder");
    EXPECT_EQ(value("add_home_context", add_args(launch, "launch/data", "folder")), again);
    EXPECT_EQ(value("list_home_contexts", {{"homeProjectId", launch}}), Json::array({again}));
    // Unbound: nothing was sent anywhere.
    EXPECT_TRUE(cloud().http().requests().empty());
}

TEST_F(ContextRefs, EveryChangePushesTheStorageRefsByPath) {
    const std::string launch = home("Launch");
    const std::string channel = channel_of(launch);
    const std::string src = referenced_project("src");
    value("add_home_context", add_args(launch, "launch/b.md", "doc"));
    value("add_home_context", add_args(launch, "launch/a", "folder"));
    value("add_home_context", add_args(launch, "", "source", src));
    EXPECT_EQ(
        cloud().context_refs(channel),
        Json::parse(R"([{"relPath":"launch/a","kind":"folder"},{"relPath":"launch/b.md","kind":"doc"}])"));

    for (const Json& context : value("list_home_contexts", {{"homeProjectId", launch}}))
        EXPECT_EQ(outcome("remove_home_context", {{"contextId", context["id"]}}), "null");
    // The last removal of a storage ref empties the channel's list.
    EXPECT_EQ(cloud().context_refs(channel), Json::array());
    EXPECT_EQ(cloud().http().requests("PUT", "/channels/" + channel + "/context-refs").back().body,
              R"({"refs":[]})");
    // An unknown ref changes nothing and sends nothing.
    const std::size_t sent = cloud().http().requests().size();
    EXPECT_EQ(outcome("remove_home_context", {{"contextId", uuid::random_v4()}}), "null");
    EXPECT_EQ(cloud().http().requests().size(), sent);
}

TEST_F(ContextRefs, TheLastSourceRefTakesTheReferencedProjectAndItsWatcherAlong) {
    auto watchers = std::make_shared<source::SourceWatcherRegistry>();
    app.manage(watchers);
    const std::string src = referenced_project("src");
    watchers->insert(src, platform::FsWatcher::start(
                              test::temp_dir("home_watch"), [](const platform::FsEvent&) {}, [] {},
                              [](std::string_view) { return false; }));
    const std::string launch = home("Launch", false);
    const std::string design = home("Design", false);
    const std::string in_launch = value("add_home_context", add_args(launch, "", "source", src))["id"];
    const std::string in_design = value("add_home_context", add_args(design, "", "source", src))["id"];
    const std::string doc = ref(design, "readme.md", "doc", src);

    const auto project_rows = [&] {
        return scalar("select count(*) from projects where id = $1", {db::param(src)});
    };
    value("remove_home_context", {{"contextId", in_launch}});
    EXPECT_EQ(project_rows(), "1");
    EXPECT_TRUE(watchers->contains(src));
    // A doc ref still points at the project: the source goes, the project stays.
    value("remove_home_context", {{"contextId", in_design}});
    EXPECT_EQ(project_rows(), "1");
    // Removing a doc ref never deletes a project, even its last ref.
    value("remove_home_context", {{"contextId", doc}});
    EXPECT_EQ(project_rows(), "1");
    EXPECT_TRUE(watchers->contains(src));

    const std::string last = value("add_home_context", add_args(launch, "", "source", src))["id"];
    value("remove_home_context", {{"contextId", last}});
    EXPECT_EQ(project_rows(), "0");
    EXPECT_FALSE(watchers->contains(src));
}

TEST_F(ContextRefs, BringingMovesTheItemIntoTheHomeFolderAndRefsItByKind) {
    const std::string launch = home("Launch Plan");
    const workspace::Project notes = workspace::ensure_project(pool, workspace.id, "Notes", "notes");
    const std::filesystem::path notes_root = workspace::project_root(workspace, notes);
    for (const std::string rel : {"notes/plan.md", "scan.MD", "drafts/one.md"}) {
        test::write_file(notes_root / rel, "# " + rel + "\n");
        watcher::process_change(pool, workspace, author, "notes/" + rel);
    }
    put("inbox/sheet.csv");
    const auto bring = [&](const std::string& project, const std::string& rel) {
        return value("bring_home_context",
                     {{"homeProjectId", launch}, {"projectId", project}, {"relPath", rel}});
    };
    const Json doc = bring(notes.id, "notes/plan.md");
    EXPECT_EQ(doc["rel_path"], "launch-plan/plan.md");
    EXPECT_EQ(doc["kind"], "doc");
    EXPECT_EQ(doc["project_id"], storage.id);
    EXPECT_TRUE(exists("launch-plan/plan.md"));
    EXPECT_FALSE(std::filesystem::exists(notes_root / "notes/plan.md"));
    EXPECT_EQ(bring(notes.id, "scan.MD")["kind"], "file");
    const Json folder = bring(notes.id, "drafts");
    EXPECT_EQ(folder["rel_path"], "launch-plan/drafts");
    EXPECT_EQ(folder["kind"], "folder");
    EXPECT_TRUE(exists("launch-plan/drafts/one.md"));
    // An item of the storage project itself only moves into the home folder.
    EXPECT_EQ(bring(storage.id, "inbox/sheet.csv")["rel_path"], "launch-plan/sheet.csv");
    const std::string files = tracked();
    EXPECT_NE(files.find("launch-plan/plan.md"), std::string::npos) << files;
    EXPECT_NE(files.find("launch-plan/sheet.csv"), std::string::npos) << files;
    EXPECT_EQ(cloud().context_refs(channel_of(launch)).size(), 4u);

    EXPECT_EQ(outcome("bring_home_context",
                      {{"homeProjectId", launch}, {"projectId", notes.id}, {"relPath", "../x"}}),
              "error: invalid path: \"../x\"");
    EXPECT_EQ(refs(launch).size(), 4u);
}

}  // namespace
}  // namespace pelko::home
