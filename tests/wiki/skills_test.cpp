#include <gtest/gtest.h>

#include <regex>

#include "formats/wiki.hpp"
#include "util/yaml.hpp"

namespace pelko::wiki {
namespace {

// The keys of a document's front matter in the order they stand in the file.
std::vector<std::string> front_keys(const std::string& text) {
    std::vector<std::string> keys;
    auto split = split_doc(text);
    if (!split.frontmatter) return keys;
    yaml::OrderedJson front = yaml::parse_ordered_json(*split.frontmatter);
    for (auto it = front.begin(); it != front.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(SkillAdopt, GivesASkillFolderDocumentIdentity) {
    const std::string skill = "---\nname: Triage\ndescription: Sort incoming issues.\n---\n\nSteps.\n";
    auto adopted = adopt_skill_content("team/skills/triage/SKILL.md", skill);
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(front_keys(*adopted),
              (std::vector<std::string>{"id", "type", "title", "created", "updated", "description", "name"}));
    auto fm = parse_frontmatter(*adopted);
    ASSERT_TRUE(fm.has_value());
    EXPECT_TRUE(std::regex_match(*fm->id, std::regex("[0-9A-HJKMNP-TV-Z]{26}"))) << *fm->id;
    EXPECT_EQ(fm->type, "skill");
    EXPECT_EQ(fm->title, "Triage");
    EXPECT_EQ(fm->created, fm->updated);
    EXPECT_TRUE(std::regex_match(*fm->created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));
    EXPECT_EQ(split_body(*adopted), "Steps.");
    EXPECT_TRUE(adopted->ends_with("---\n\nSteps.\n"));
    // Adopting twice changes nothing: the file now has an id.
    EXPECT_FALSE(adopt_skill_content("team/skills/triage/SKILL.md", *adopted).has_value());
}

TEST(SkillAdopt, TitleFallsBackToTheFolderThenToSkill) {
    struct Case {
        const char* rel_path;
        const char* content;
        const char* title;
    };
    const Case cases[] = {
        {"SKILL.md", "# Plain skill\n", "SKILL"},
        {"/SKILL.md", "Body only\n", "SKILL"},
        {"notes//review/SKILL.md", "---\ndescription: d\n---\nBody\n", "review"},
        {"tools/lint/SKILL.md", "---\nname: [not, text]\n---\nBody\n", "lint"},
        {"tools/lint/SKILL.md", "---\nname: 42\n---\nBody\n", "lint"},
        {"tools/lint/SKILL.md", "---\nname: \"x\\0y\"\n---\nBody\n", "lint"},
        {"tools/lint/SKILL.md", "---\nname: Lint\ntitle: Ignored\ntype: other\n---\nBody\n", "Lint"},
        {"tools/empty/SKILL.md", "---\n---\nBody\n", "empty"},
        // A folder's name that is not UTF-8 is shown with the replacement character, since the
        // front matter the title goes into holds only UTF-8.
        {"t\x8Fols/SKILL.md", "# No front matter\r\nJust text.\r\n", "t\xEF\xBF\xBDols"},
    };
    for (const auto& c : cases) {
        auto adopted = adopt_skill_content(c.rel_path, c.content);
        ASSERT_TRUE(adopted.has_value()) << c.rel_path << " " << c.content;
        auto fm = parse_frontmatter(*adopted);
        ASSERT_TRUE(fm.has_value()) << *adopted;
        EXPECT_EQ(fm->title, c.title) << c.rel_path << " " << c.content;
        EXPECT_EQ(fm->type, "skill");
    }
    // A root skill without front matter keeps its whole text as body.
    EXPECT_EQ(split_body(*adopt_skill_content("SKILL.md", "# Plain skill\n\nText\n")),
              "# Plain skill\n\nText");
}

TEST(SkillAdopt, LeavesOtherFilesAndHiddenFoldersAlone) {
    struct Case {
        const char* rel_path;
        const char* content;
    };
    const Case cases[] = {
        {"notes/skill.md", "Body\n"},
        {"x/Skill.md", "Body\n"},
        {"x/SKILL.MD", "Body\n"},
        {"x/SKILL.md.bak", "Body\n"},
        {"x/SKILL.md/", "Body\n"},
        {".agents/skills/triage/SKILL.md", "Body\n"},
        {"a/.agents/SKILL.md", "Body\n"},
        {".pelko/SKILL.md", "Body\n"},
        {"deep/.pelko/types/SKILL.md", "Body\n"},
        {"x/SKILL.md", "---\nid: 01HXYZ\nname: n\n---\nBody\n"},
        // A front matter that is not a readable mapping keeps its lines: the file is not rewritten.
        {"x/SKILL.md", "---\nname: [unclosed\n---\nBody\n"},
        {"x/SKILL.md", "---\nname: a\nname: b\n---\nBody\n"},
        {"x/SKILL.md", "---\n- a\n- b\n---\nBody\n"},
        {"x/SKILL.md", "---\njust text\n---\nBody\n"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(adopt_skill_content(c.rel_path, c.content).has_value())
            << c.rel_path << " " << c.content;
}

TEST(SkillRestore, KeepsNameAndDescriptionFirstAndDropsDocumentKeys) {
    const std::string adopted =
        "---\nid: 01HXYZ\ntype: skill\ntitle: T\naliases:\n  - other\narchived: true\nicon: star\n"
        "created: c\nupdated: u\nprops:\n  - name: status\nalpha: 1\ndescription: Does things.\n"
        "license: MIT\nname: tool\n---\n\nBody\n\n\n";
    EXPECT_EQ(restore_pristine_skill(adopted),
              "---\nname: tool\ndescription: Does things.\nalpha: 1\nlicense: MIT\n---\n\nBody\n");
    EXPECT_EQ(restore_pristine_skill("---\nid: 01HXYZ\ntype: skill\ntitle: T\n---\n\nJust the body\n\n"),
              "Just the body\n");
    EXPECT_EQ(restore_pristine_skill("---\nid: 01HXYZ\n---\n"), "\n");
}

TEST(SkillRestore, NeedsAReadableFrontMatterWithAnId) {
    const char* cases[] = {
        "No front matter\n",
        "---\nname: tool\ndescription: d\n---\nBody\n",
        "---\nid: ~\nname: tool\n---\nBody\n",
        "---\nid: [a]\nname: tool\n---\nBody\n",
        "---\nid: X\nid: Y\n---\nBody\n",
        "---\nid: X\nname: [unclosed\n---\nBody\n",
    };
    for (const char* text : cases) EXPECT_FALSE(restore_pristine_skill(text).has_value()) << text;
}

TEST(SkillRoundTrip, AdoptThenRestoreGivesBackTheSkill) {
    const char* cases[] = {
        "---\nname: triage\ndescription: Sort incoming issues.\n---\n\nSteps:\n\n1. Read\n2. Label\n",
        "---\nname: deploy\ndescription: |-\n  Ships the app.\n  Twice a week.\nallowed-tools:\n  - Bash\n"
        "  - Read\nmetadata:\n  owner: ops\n  version: 2\n---\n\n# Deploy\n\n---\n\nRule above stays.\n",
        "---\nname: 'true'\ndescription: '007'\nz: null\n---\n\nBody\n",
        "---\nname: quiet\n---\n\n\n",
    };
    for (const char* skill : cases) {
        auto adopted = adopt_skill_content("skills/x/SKILL.md", skill);
        ASSERT_TRUE(adopted.has_value()) << skill;
        EXPECT_EQ(restore_pristine_skill(*adopted), skill);
    }
    // A skill with no keys at all comes back as its body.
    auto bare = adopt_skill_content("skills/x/SKILL.md", "Body only\n\n");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(restore_pristine_skill(*bare), "Body only\n");
    // A body that opens with a rule keeps a front matter before it, empty, so the text between
    // that rule and the next is not read as one once the document keys are gone.
    const std::string ruled = "---\n---\n\n---\nnot: front matter\n---\nrest\n";
    auto adopted = adopt_skill_content("skills/x/SKILL.md", ruled);
    ASSERT_TRUE(adopted.has_value());
    const auto restored = restore_pristine_skill(*adopted);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, ruled);
    EXPECT_EQ(split_body(*restored), "---\nnot: front matter\n---\nrest");
}

}  // namespace
}  // namespace pelko::wiki
