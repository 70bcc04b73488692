/*
 * Checks how a text reference becomes a project id, home project id or folder within one
 * workspace. A reference that reads as a UUID is looked up as an id, and other text as an exact
 * folder name. A miss gives a message that quotes the reference, and a project of another
 * workspace counts as a miss. The cases are tables of reference and expected text, where answer_of
 * puts ids and error messages into one string so that both can be compared alike.
 */
#include <gtest/gtest.h>

#include "home/myspace.hpp"
#include "home_world.hpp"

namespace pelko::myspace {
namespace {

// The lookup's answer, or the message it failed with.
template <class F>
std::string answer_of(F&& lookup) {
    // Only Error is turned into text. Another exception passes through and fails the test, so it
    // cannot be mistaken for an expected refusal.
    try {
        return lookup();
    } catch (const Error& e) {
        return e.message();
    }
}

class Resolution : public test::HomeWorld {
protected:
    // Runs while the fixture is being built, after the HomeWorld part and before SetUp, so the
    // database must be usable by the end of the base constructor.
    std::string other_workspace =
        scalar("insert into workspaces (name, root_path) values ('O', '/o') returning id");
    std::string project(const std::string& workspace_id, const std::string& slug) {
        // The name and the slug are both $2, so a project found by its slug has the same text as
        // its name.
        return scalar("insert into projects (workspace_id, name, slug) values ($1, $2, $2) returning id",
                      {db::param(workspace_id), db::param(slug)});
    }
    std::string upper(std::string text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
};

TEST_F(Resolution, ProjectsByIdOrFolderName) {
    const std::string notes = project(workspace.id, "notes");
    const std::string far = project(other_workspace, "far");
    const std::string uuid_slug = uuid::random_v4();
    project(workspace.id, uuid_slug);
    const std::string missing = uuid::random_v4();
    struct Case {
        std::string reference;
        std::string expected;
    };
    // The reference appears in the message as it was given, with its case and blanks unchanged.
    const auto refused = [](const std::string& reference) {
        return "no project with id or folder name \"" + reference + "\" in this workspace";
    };
    const Case cases[] = {
        {notes, notes},
        {upper(notes), notes},
        {"notes", notes},
        {" notes", refused(" notes")},
        {"Notes", refused("Notes")},
        {far, refused(far)},
        {missing, refused(missing)},
        // A slug that reads as a UUID is taken as an id.
        {uuid_slug, refused(uuid_slug)},
        {"a\"b", "no project with id or folder name \"a\\\"b\" in this workspace"},
    };
    for (const Case& c : cases) {
        const std::string got =
            answer_of([&] { return resolve_project_id(pool, c.reference, workspace.id); });
        EXPECT_EQ(got, c.expected) << c.reference;
        // The variant that does not throw must find a project in exactly the cases where the other
        // returns the id of notes.
        EXPECT_EQ(try_resolve_project_id(pool, c.reference, workspace.id).has_value(), c.expected == notes);
    }
}

TEST_F(Resolution, HomeProjectsByIdOrFolderName) {
    const std::string older = home("Q3 Plan", false);
    // "Q3 Plan" and "q3 plan" both give the folder q3-plan. The second is created later, so the
    // lookup by folder has to choose between two rows.
    home("q3 plan", false);
    const std::string rocket = home("🚀", false, "01JROCKET");
    const std::string far = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Far', 'u-far') returning "
        "id",
        {db::param(other_workspace)});
    const std::string missing = uuid::random_v4();
    const std::pair<std::string, std::string> cases[] = {
        {older, older},
        {upper(older), older},
        // Two names of one folder: the older project answers.
        {"q3-plan", older},
        {"01jrocket", rocket},
        {"Q3-Plan", "no project with folder name \"Q3-Plan\" in this workspace"},
        {"far", "no project with folder name \"far\" in this workspace"},
        {far, "no project with id \"" + far + "\" in this workspace"},
        {missing, "no project with id \"" + missing + "\" in this workspace"},
    };
    // The message shows which lookup ran: "with id" for a reference that reads as a UUID, "with
    // folder name" for other text.
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(answer_of([&] { return resolve_home_project_id(pool, reference, workspace.id); }), expected)
            << reference;
    }
    EXPECT_EQ(home_folder_slug(pool, rocket), "01jrocket");
    const std::string bound = home("Launch Plan");
    EXPECT_EQ(resolve_home_project_folder(pool, bound), root / "launch-plan");
    EXPECT_EQ(resolve_home_project_folder(pool, bound), resolve_home_project_folder(pool, bound));
}

TEST_F(Resolution, PinProjects) {
    const std::string notes = project(workspace.id, "notes");
    const std::string launch = home("Launch", false);
    struct Case {
        std::string kind;
        std::optional<std::string> reference;
        std::string expected;
    };
    // Only the exact kind "app" searches the home projects; "App" falls to the workspace projects,
    // as its message shows. A missing, empty or blank reference means no project and is not an
    // error, but a reference with other text is not trimmed, so " notes" is not found.
    const Case cases[] = {
        {"doc", std::nullopt, "<none>"},
        {"doc", "  ", "<none>"},
        {"app", "", "<none>"},
        {"doc", "notes", notes},
        {"app", "launch", launch},
        {"App", "launch", "no project with id or folder name \"launch\" in this workspace"},
        {"doc", " notes", "no project with id or folder name \" notes\" in this workspace"},
        {"app", "notes", "no project with folder name \"notes\" in this workspace"},
    };
    for (const Case& c : cases) {
        const std::string got = answer_of(
            [&] { return resolve_pin_project(pool, workspace.id, c.kind, c.reference).value_or("<none>"); });
        EXPECT_EQ(got, c.expected) << c.kind << " " << c.reference.value_or("-");
    }
}

}  // namespace
}  // namespace pelko::myspace
