/*
 * Checks the operations that work directly on a skills folder, without looking up a workspace or
 * scope. The tests cover the naming rule, the life of one skill, the listing with its fallbacks
 * for damaged front matter, the making of free folder names and the check on dropped file names.
 * Each test begins with a skills folder that does not exist yet, and some of them rely on that to
 * show what a call creates or leaves alone.
 */
#include "capabilities/skills.hpp"

#include <gtest/gtest.h>

#include <map>

#include "skills_world.hpp"
#include "support/errors.hpp"

namespace pelko::skills {
namespace {

namespace fs = std::filesystem;

class SkillFolders : public test::SkillsWorld {
protected:
    // A path only; the folder appears when a test first writes into it.
    fs::path folder = base / "skills";
};

constexpr const char* NAME_RULE = "invalid skill name — use lowercase letters, digits and dashes";

// The limits are 64 characters and no dash at either end, while a double dash inside is allowed.
// Names such as ".." and "a/b" must fail, or the result could point outside the folder.
TEST_F(SkillFolders, TheNameRuleDecidesEveryAddressedFolder) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"My-skill", false},
        {"my_skill", false},
        {"-skill", false},
        {"skill-", false},
        {"a--b", true},
        {"..", false},
        {"a/b", false},
        {"weekly-report-2", true},
    };
    for (const auto& c : cases) {
        // For a valid name the inner check compares the path; for an invalid one the call throws
        // before any comparison, and the message is returned instead.
        const std::string got =
            test::error_message([&] { EXPECT_EQ(skill_dir_in(folder, c.name), folder / c.name); });
        EXPECT_EQ(got, c.ok ? "<no error>" : NAME_RULE) << c.name;
        if (!c.ok) {
            EXPECT_EQ(test::error_message([&] { create_skill_in(folder, c.name); }), NAME_RULE) << c.name;
        }
    }
    // Neither computing a path nor a refused creation may leave the parent folder behind.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SkillFolders, CreateReadWriteAndDeleteOneSkill) {
    EXPECT_EQ(create_skill_in(folder, "report"), "report");
    EXPECT_EQ(read_skill_in(folder, "report"),
              "---\nname: report\ndescription: Describe what this skill does and when to use it.\n---\n\n# "
              "report\n\n"
              "Write the instructions the agent should follow when this skill runs.\n");
    EXPECT_EQ(test::error_message([&] { create_skill_in(folder, "report"); }),
              "a skill named \"report\" already exists");
    // A plain file occupies a name just as a skill folder does.
    write(folder / "plain", "a file");
    EXPECT_EQ(test::error_message([&] { create_skill_in(folder, "plain"); }),
              "a skill named \"plain\" already exists");

    write_skill_in(folder, "report", "new text");
    EXPECT_EQ(read_skill_in(folder, "report"), "new text");
    EXPECT_EQ(test::error_message([&] { write_skill_in(folder, "absent", "x"); }),
              "skill \"absent\" not found");
    // A failed write must not create the folder it was aimed at.
    EXPECT_FALSE(fs::exists(folder / "absent"));
    EXPECT_EQ(test::error_message([&] { read_skill_in(folder, "absent"); }), "No such file or directory");

    // A linked skill loses its link only; the target stays whole.
    skill(base / "outside" / "kept", "kept");
    fs::create_directory_symlink(base / "outside" / "kept", folder / "linked");
    delete_skill_in(folder, "linked");
    // symlink_status looks at the link itself; a plain exists() would follow it and could miss a
    // link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "linked")));
    EXPECT_TRUE(fs::exists(base / "outside" / "kept" / "SKILL.md"));
    delete_skill_in(folder, "report");
    EXPECT_FALSE(fs::exists(folder / "report"));
    // Deleting a skill that is not there is no error; a throw here would fail the test.
    delete_skill_in(folder, "never-there");
}

TEST_F(SkillFolders, ListingShowsEveryVisibleFolderSortedByLowerCasedName) {
    // The folder is still missing at this point, which must list as empty.
    EXPECT_TRUE(read_skills_in(folder).empty());
    skill(folder / "one", "beta", "second");
    skill(folder / "two", "Alpha");
    skill(folder / "three", "alpha");
    skill(folder / ".hidden", "aaa");
    fs::create_directories(folder / "notes");
    skill(folder / "no-front");
    // YAML that cannot be parsed falls back to the folder name with an empty description, yet is
    // not marked invalid. The invalid mark goes to a folder without a SKILL.md and to a file that
    // is not UTF-8.
    write(folder / "bad-yaml" / "SKILL.md", "---\nname: [unclosed\n---\nbody\n");
    // Values that are not strings are ignored, so the name falls back to "numeric" and the
    // description is empty.
    write(folder / "numeric" / "SKILL.md", "---\nname: 42\ndescription: 7\n---\n");
    // An empty name is kept in the listing and sorts first, but frontmatter_name() treats it as no
    // name.
    write(folder / "empty-name" / "SKILL.md", "---\nname: ''\n---\n");
    write(folder / "latin1" / "SKILL.md", std::string("---\nname: caf\xe9\n---\n"));
    write(folder / "a-file", "not a folder");

    std::vector<std::string> got;
    for (const SkillView& view : read_skills_in(folder)) got.push_back(view.to_json().dump());
    const std::vector<std::string> expected = {
        R"({"dir":"empty-name","name":"","description":"","invalid":false})",
        R"({"dir":"two","name":"Alpha","description":"d","invalid":false})",
        R"({"dir":"three","name":"alpha","description":"d","invalid":false})",
        R"({"dir":"bad-yaml","name":"bad-yaml","description":"","invalid":false})",
        R"({"dir":"one","name":"beta","description":"second","invalid":false})",
        R"({"dir":"latin1","name":"latin1","description":"","invalid":true})",
        R"({"dir":"no-front","name":"no-front","description":"","invalid":false})",
        R"({"dir":"notes","name":"notes","description":"","invalid":true})",
        R"({"dir":"numeric","name":"numeric","description":"","invalid":false})",
    };
    // "Alpha" and "alpha" tie; their order is the folder's enumeration order.
    ASSERT_EQ(got.size(), expected.size());
    // Positions 1 and 2 hold the tied names and accept either entry; the other positions must
    // match exactly.
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i == 1 || i == 2) {
            EXPECT_TRUE(got[i] == expected[1] || got[i] == expected[2]) << got[i];
        } else {
            EXPECT_EQ(got[i], expected[i]);
        }
    }
    EXPECT_FALSE(frontmatter_name(folder / "empty-name"));
    EXPECT_FALSE(frontmatter_name(folder / "numeric"));
    EXPECT_EQ(frontmatter_name(folder / "one"), "beta");
}

TEST_F(SkillFolders, ANameHoldingNulGivesWayToTheFolderAndALongNameIsCutAtACharacter) {
    // The doubled backslash leaves an escape for the YAML parser, which turns it into a NUL inside
    // the name.
    write(folder / "nul" / "SKILL.md", "---\nname: \"x\\0y\"\ndescription: d\n---\n");
    write(folder / "long" / "SKILL.md", "---\nname: " + std::string(5000, 'a') + "\n---\n");
    std::string accents;
    // Each accented letter takes two bytes, so the name has 100 characters in 200 bytes. Cutting
    // at 64 characters keeps 128 bytes, where a limit of 64 bytes would keep just 32 letters.
    for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
    write(folder / "wide" / "SKILL.md", "---\nname: " + accents + "\n---\n");

    std::map<std::string, std::string> listed;
    for (const SkillView& view : read_skills_in(folder)) listed[view.dir] = view.name;
    EXPECT_EQ(listed["nul"], "nul");
    EXPECT_EQ(listed["long"], std::string(64, 'a'));
    EXPECT_EQ(listed["wide"], accents.substr(0, 128)) << "64 characters of two bytes each";
    EXPECT_FALSE(frontmatter_name(folder / "nul"));
    EXPECT_EQ(frontmatter_name(folder / "long"), std::string(64, 'a'));
    EXPECT_EQ(frontmatter_name(folder / "wide"), accents.substr(0, 128));
}

TEST_F(SkillFolders, FreeTextBecomesAFreeFolderName) {
    // Runs of other characters become one dash and dashes at the ends are dropped. The cut to 64
    // comes before the final trim: 63 letters plus "-y" are cut to 63 letters and a dash, which
    // then goes. Text with no usable character gives an empty slug.
    const std::pair<std::string, std::string> slugs[] = {
        {"  Weekly  Review  !!", "weekly-review"},
        {"___", ""},
        {"Café Notes", "caf-notes"},
        {"日本", ""},
        {std::string(70, 'x') + "-tail", std::string(64, 'x')},
        {std::string(63, 'x') + " y", std::string(63, 'x')},
    };
    for (const auto& [text, slug] : slugs) EXPECT_EQ(slugify_skill_name(text), slug) << text;

    EXPECT_EQ(vacant_skill_name(folder, "report"), "report");
    fs::create_directories(folder / "report");
    fs::create_directories(folder / "report-2");
    EXPECT_EQ(vacant_skill_name(folder, "report"), "report-3");
    // The name is already 64 characters long, so it must be shortened to 62 to make room for "-2".
    // That leaves 61 letters and a dash, and the dash is dropped before the suffix is added.
    const std::string long_name = std::string(61, 'a') + "-bc";
    fs::create_directories(folder / long_name);
    EXPECT_EQ(vacant_skill_name(folder, long_name), std::string(61, 'a') + "-2");
    // Here the cut to 62 falls just before the dash, so all 62 letters stay and the result is
    // exactly 64 characters long.
    const std::string dashed = std::string(62, 'a') + "-b";
    fs::create_directories(folder / dashed);
    EXPECT_EQ(vacant_skill_name(folder, dashed), std::string(62, 'a') + "-2");
    // A dangling link names nothing.
    fs::create_directory_symlink(base / "nowhere", folder / "ghost");
    EXPECT_EQ(vacant_skill_name(folder, "ghost"), "ghost");
}

// Colons and backslashes are refused along with slashes, empty names and the two dot names. Hidden
// names, spaces and accented letters pass and come back unchanged.
TEST_F(SkillFolders, DroppedFileNamesMustBeOnePlainComponent) {
    for (const char* bad : {"", ".", "..", "a/b", "a:b", "a\\b"})
        EXPECT_EQ(test::error_message([&] { safe_component(bad); }), "unsafe path component in dropped file")
            << bad;
    for (const char* good : {".env", "résumé", "a b"}) EXPECT_EQ(safe_component(good), good);
}

}  // namespace
}  // namespace pelko::skills
