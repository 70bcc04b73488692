// Naming projects and home projects by id or folder name, the app slugs, and the Desk pins,
// against the real database and a real storage folder.

#include <gtest/gtest.h>

#include <fstream>

#include "home/myspace.hpp"
#include "workspace_world.hpp"

namespace pelko::myspace {
namespace {

// The base class brings the pool, the current workspace_id, storage_root and a registry project
// with folder name p and id project_id. Home projects sit in a table of their own and are added by
// the tests that need them.
class Myspace : public test::WorkspaceWorld {
protected:
    // Returns the message of a std::exception, or ok when the body returns normally, so one string
    // comparison checks both that a call threw and what it said.
    std::string error_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "ok";
    }

    std::string other_workspace() {
        return scalar(R"(insert into workspaces (name, root_path) values ('Other', $1) returning id)",
                      {db::param((home / "other").string())});
    }

    // The parent folders have to be made first, because ofstream does not create them and would
    // fail without a word. The temporary stream closes at the end of its statement, so the file is
    // complete on return.
    void write_app(const std::string& home_project_id, const std::string& slug) {
        const std::filesystem::path file =
            app_path_at(resolve_home_project_folder(pool, home_project_id), slug);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "root = Stack()";
    }

    // Keeps the order of pin_list, so comparisons also check that newer pins come first and that
    // renewing a pin does not move it.
    std::vector<std::string> pins() {
        std::vector<std::string> lines;
        for (const Pin& pin : pin_list(pool, workspace_id)) lines.push_back(pin.item_key + " | " + pin.title);
        return lines;
    }
};

TEST_F(Myspace, ProjectReferencesAreAnIdOrAFolderNameOfThisWorkspace) {
    const std::string foreign = other_workspace();
    const std::string foreign_project =
        scalar(R"(insert into projects (workspace_id, name, slug) values ($1, 'F', 'f') returning id)",
               {db::param(foreign)});
    // A slug that is itself UUID text is only ever taken as an id.
    const std::string uuid_slug = "0190aaaa-0000-7000-8000-000000000001";
    pool.acquire()->exec(R"(insert into projects (workspace_id, name, slug) values ($1, 'U', $2))",
                         {db::param(workspace_id), db::param(uuid_slug)});
    // Checks that ids match regardless of case. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    std::string upper = project_id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(resolve_project_id(pool, "p", workspace_id), project_id);
    EXPECT_EQ(resolve_project_id(pool, upper, workspace_id), project_id);
    // The row exists, but under the other workspace. The try form reports a miss as nullopt where
    // resolve_project_id throws.
    EXPECT_EQ(try_resolve_project_id(pool, foreign_project, workspace_id), std::nullopt);
    EXPECT_EQ(try_resolve_project_id(pool, uuid_slug, workspace_id), std::nullopt);
    // References are not trimmed, so the leading space makes this another name than p. The next
    // case shows that the message escapes a quote inside the reference.
    EXPECT_EQ(error_of([&] { resolve_project_id(pool, " p", workspace_id); }),
              "no project with id or folder name \" p\" in this workspace");
    EXPECT_EQ(error_of([&] { resolve_project_id(pool, "a\"b", workspace_id); }),
              "no project with id or folder name \"a\\\"b\" in this workspace");
}

TEST_F(Myspace, HomeProjectReferencesMatchTheSlugOfTheName) {
    const std::string plan = add_home_project("Q3 Plan");
    add_home_project("q3 plan");
    const std::string foreign = add_home_project("Elsewhere", false, other_workspace());

    EXPECT_EQ(resolve_home_project_id(pool, plan, workspace_id), plan);
    // Both names slug to q3-plan; either is the first the database yields.
    const std::string found = resolve_home_project_id(pool, "q3-plan", workspace_id);
    EXPECT_EQ(scalar("select lower(name) from home_projects where id = $1", {db::param(found)}), "q3 plan");
    // The reference is compared as given and not slugged first, so capitals miss q3-plan. The next
    // two cases pass UUID text, and the error then speaks of an id. project_id fails there because
    // it belongs to projects, not to home_projects.
    EXPECT_EQ(error_of([&] { resolve_home_project_id(pool, "Q3-Plan", workspace_id); }),
              "no project with folder name \"Q3-Plan\" in this workspace");
    EXPECT_EQ(error_of([&] { resolve_home_project_id(pool, foreign, workspace_id); }),
              "no project with id \"" + foreign + "\" in this workspace");
    EXPECT_EQ(error_of([&] { resolve_home_project_id(pool, project_id, workspace_id); }),
              "no project with id \"" + project_id + "\" in this workspace");

    EXPECT_EQ(home_folder_slug(pool, plan), "q3-plan");
    // Resolving a folder only works out its path; a writer has to create it, as write_app does.
    EXPECT_EQ(resolve_home_project_folder(pool, plan), storage_root / "q3-plan");
    EXPECT_FALSE(std::filesystem::exists(storage_root / "q3-plan"));
}

TEST_F(Myspace, PinProjectFollowsTheKind) {
    const std::string road = add_home_project("Road Map");
    EXPECT_EQ(resolve_pin_project(pool, workspace_id, "doc", std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_pin_project(pool, workspace_id, "app", std::string(" \t")), std::nullopt);
    // For the kind app the reference is looked up among the home projects, for doc among the
    // registry's projects, so the kind decides which table a text refers to.
    EXPECT_EQ(resolve_pin_project(pool, workspace_id, "app", std::string("road-map")), road);
    EXPECT_EQ(resolve_pin_project(pool, workspace_id, "doc", std::string("p")), project_id);
    // "App" is not "app": the text names a project of the registry then.
    EXPECT_EQ(error_of([&] { resolve_pin_project(pool, workspace_id, "App", std::string("road-map")); }),
              "no project with id or folder name \"road-map\" in this workspace");
}

TEST_F(Myspace, SlugsAndTitles) {
    struct Case {
        const char* title;
        const char* slug;
    };
    // Letters are lowered, accents dropped, and a run of other characters becomes one hyphen, with
    // none left at the ends: --a__b..c-- gives a-b-c. ß shrinks to s, Æ to a and Œ to o, while Ð
    // and þ yield nothing, so Ðóþ leaves o. When nothing is left, the slug is app.
    const Case cases[] = {
        {"  Weekly Report — Q3 ", "weekly-report-q3"},
        {"Crème Brûlée", "creme-brulee"},
        {"Straße Æsop Œuvre", "strase-asop-ouvre"},
        {"--a__b..c--", "a-b-c"},
        {"Ðóþ", "o"},
        {"日本", "app"},
        {"", "app"},
    };
    for (const Case& c : cases) EXPECT_EQ(slugify(c.title), c.slug) << c.title;

    for (const char* good : {"weekly-report", "2025-okrs", "a"})
        EXPECT_EQ(error_of([&] { validate_slug(good); }), "ok");
    // The slug becomes a folder name in the app path, so separators and .. have to be refused.
    // Validation does not repair: Weekly is rejected, not lowered.
    for (const char* bad : {"", "Weekly", "a--b", "-a", "a/b", "apps/x/app.openui", "a\\b", "..", "a b"})
        EXPECT_EQ(error_of([&] { validate_slug(bad); }), "invalid app slug: " + json::debug_quote(bad))
            << bad;

    EXPECT_EQ(title_from_slug("weekly-report-q3"), "Weekly Report Q3");
    EXPECT_EQ(title_from_slug("2025-okrs"), "2025 Okrs");
    EXPECT_EQ(title_from_slug("-a--b-"), "A B");
    EXPECT_EQ(title_from_slug(""), "");
    EXPECT_EQ(app_path_at("/r", "x"), std::filesystem::path("/r/apps/x/app.openui"));
}

TEST_F(Myspace, PinKeysAndDefaultTitles) {
    EXPECT_EQ(pin_key("doc", std::string("P"), "notes/a.md"), "doc:P:notes/a.md");
    EXPECT_EQ(pin_key("collection", std::string("P"), "boards"), "coll:P:boards");
    EXPECT_EQ(pin_key("app", std::nullopt, "x"), "app:ws:x");
    // An unknown kind falls to the app prefix, a missing project becomes ws, and the ref keeps its
    // blanks. pin_key refuses nothing here; turning down a bad kind is up to pin_add.
    EXPECT_EQ(pin_key("whatever", std::nullopt, " x "), "app:ws: x ");

    EXPECT_EQ(default_pin_title("app", "weekly-sales-report"), "Weekly Sales Report");
    EXPECT_EQ(default_pin_title("doc", "notes/Weekly Plan.md"), "Weekly Plan");
    EXPECT_EQ(default_pin_title("collection", "Projects/Roadmap"), "Roadmap");
    // Only the exact ending .md is cut from the last path segment, so .MD and a trailing space
    // prevent it. A bare .md or a path ending in a slash leaves an empty title.
    EXPECT_EQ(default_pin_title("doc", "Plan.MD"), "Plan.MD");
    EXPECT_EQ(default_pin_title("doc", "notes/a.md "), "a.md ");
    EXPECT_EQ(default_pin_title("doc", ".md"), "");
    EXPECT_EQ(default_pin_title("doc", "notes/"), "");
}

TEST_F(Myspace, PinningAgainRenewsOnlyTheTitle) {
    pin_add(pool, workspace_id, "doc", std::string("p"), "notes/a.md", std::string("First"));
    pin_add(pool, workspace_id, "collection", std::string(project_id), "boards/tasks", std::nullopt);
    // p and project_id name the same project, so this hits the row of the first call. Its title is
    // trimmed and replaced, and it stays listed after the later collection pin.
    pin_add(pool, workspace_id, "doc", std::string(project_id), "notes/a.md", std::string("  Second "));
    EXPECT_EQ(pins(), (std::vector<std::string>{"coll:" + project_id + ":boards/tasks | tasks",
                                                "doc:" + project_id + ":notes/a.md | Second"}));
    // A blank title counts as none and brings back the default a instead of keeping Second. The
    // trailing space in the next call's ref makes another key, and so a second pin.
    pin_add(pool, workspace_id, "doc", std::string("p"), "notes/a.md", std::string("   "));
    pin_add(pool, workspace_id, "doc", std::string("p"), "notes/a.md ", std::nullopt);
    EXPECT_EQ(pins(), (std::vector<std::string>{"doc:" + project_id + ":notes/a.md  | a.md ",
                                                "coll:" + project_id + ":boards/tasks | tasks",
                                                "doc:" + project_id + ":notes/a.md | a"}));

    const std::vector<Pin> listed = pin_list(pool, workspace_id);
    EXPECT_EQ(listed.back().to_json().dump(), R"({"item_key":"doc:)" + project_id +
                                                  R"(:notes/a.md","kind":"doc","project_id":")" + project_id +
                                                  R"(","ref":"notes/a.md","title":"a"})");

    pin_remove_ref(pool, workspace_id, "doc", std::string("p"), "notes/a.md");
    pin_remove_ref(pool, workspace_id, "doc", std::string("p"), "never/pinned.md");
    pin_remove(pool, workspace_id, "coll:" + project_id + ":boards/tasks");
    EXPECT_EQ(pins(), (std::vector<std::string>{"doc:" + project_id + ":notes/a.md  | a.md "}));
}

TEST_F(Myspace, AppPinsNeedAHomeProjectAndTheAppFile) {
    const std::string road = add_home_project("Road Map");
    EXPECT_EQ(error_of([&] {
                  pin_add(pool, workspace_id, "app", std::string("road-map"), "weekly-sales", std::nullopt);
              }),
              "no app with slug \"weekly-sales\" to pin");
    write_app(road, "weekly-sales");
    pin_add(pool, workspace_id, "app", std::string("road-map"), "weekly-sales", std::nullopt);
    // The name and the id of the home project lead to one key, so this call adds no second pin.
    pin_add(pool, workspace_id, "app", road, "weekly-sales", std::nullopt);
    EXPECT_EQ(pins(), (std::vector<std::string>{"app:" + road + ":weekly-sales | Weekly Sales"}));

    // Workspace-level app pins are only ever removed.
    pool.acquire()->exec(
        R"(insert into myspace_pins (workspace_id, item_key, kind, item_ref, title) values ($1, 'app:ws:old', 'app', 'old', 'Old'))",
        {db::param(workspace_id)});
    // With no project the key is app:ws:old, the row inserted above by SQL because pin_add refuses
    // an app without a project.
    pin_remove_ref(pool, workspace_id, "app", std::nullopt, "old");
    pin_remove_ref(pool, workspace_id, "app", std::string("road-map"), "weekly-sales");
    EXPECT_TRUE(pins().empty());
}

TEST_F(Myspace, RefusedPinsWriteNothing) {
    add_home_project("Road Map");
    const std::string needs =
        " pin needs a project — Desk is a single fixed artifact, so only project items are pinnable";
    struct Case {
        const char* kind;
        std::optional<std::string> project;
        std::string ref;
        std::string error;
    };
    // Kinds match exactly, so a capital or a trailing space makes them invalid. The app rows with
    // p and project_id fail because both name a registry project, not a home project. In the last
    // row the project exists, so the check of the slug is reached.
    const Case cases[] = {
        {"Doc", "p", "a.md", "invalid pin kind: \"Doc\" (doc | collection | app)"},
        {"doc ", "p", "a.md", "invalid pin kind: \"doc \" (doc | collection | app)"},
        {"doc", "p", " \t ", "pin ref must not be empty"},
        {"doc", "nope", "a.md", "no project with id or folder name \"nope\" in this workspace"},
        {"doc", std::nullopt, "a.md", "a doc" + needs},
        {"app", "  ", "x", "a app" + needs},
        {"app", "p", "x", "no project with folder name \"p\" in this workspace"},
        {"app", project_id, "x", "no project with id \"" + project_id + "\" in this workspace"},
        {"app", "road-map", "apps/x/app.openui", "invalid app slug: \"apps/x/app.openui\""},
    };
    for (const Case& c : cases) {
        const std::string error =
            error_of([&] { pin_add(pool, workspace_id, c.kind, c.project, c.ref, std::nullopt); });
        // Only the start is compared, because a message may go on after the expected text.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.kind << " " << c.ref;
    }
    EXPECT_TRUE(pins().empty());
}

}  // namespace
}  // namespace pelko::myspace
