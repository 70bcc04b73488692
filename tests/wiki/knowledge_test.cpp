#include "wiki/knowledge.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::knowledge {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_HOME_PROJECT = "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";

class Knowledge : public ::testing::Test {
protected:
    db::Pool pool = db::connect(test::fresh_database_url("knowledge"));
    fs::path root = test::temp_dir("knowledge");
    fs::path marker = root / ".pelko/knowledge.json";
    fs::path no_zone = root / "no-localtime";

    static const std::vector<std::string>& seed_files() {
        static const std::vector<std::string> files = {
            ".pelko/types/person.md",  ".pelko/types/organization.md",
            ".pelko/types/concept.md", ".pelko/types/decision.md",
            "Knowledge/Log.md",        ".agents/skills/knowledge-maintenance/SKILL.md"};
        return files;
    }
};

TEST_F(Knowledge, TheMarkerDecidesWhatIsSeededAndWhatIsWritten) {
    const struct {
        const char* name;
        std::optional<std::string> marker;  // none: no file
        bool seeds;
        bool writes_marker;
        std::optional<std::string> kept_time;
    } cases[] = {
        {"none", std::nullopt, true, true, std::nullopt},
        {"invalid", "{not json", true, true, std::nullopt},
        {"duplicate key", R"({"seeded": true, "seeded": true})", true, true, std::nullopt},
        {"seeded only", R"({"seeded": true})", false, true, std::nullopt},
        {"seeded with time", R"({"seeded": true, "seeded_at": "2024-01-01T00:00:00+00:00"})", false, true,
         "2024-01-01T00:00:00+00:00"},
        {"complete", R"({"seeded": true, "task_seeded": true})", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        if (c.marker) test::write_file(marker, *c.marker);
        // A home project whose storage cannot be resolved: the task fails, quietly.
        bootstrap(pool, root, std::optional<std::string>(NO_HOME_PROJECT), no_zone);
        for (const std::string& file : seed_files())
            EXPECT_EQ(fs::exists(root / file), c.seeds) << c.name << file;
        EXPECT_EQ(fs::is_directory(root / "Knowledge/Decisions"), c.seeds) << c.name;
        if (!c.writes_marker) {
            EXPECT_EQ(test::read_file(marker), *c.marker) << c.name;
            continue;
        }
        std::optional<Marker> written = read_marker(marker);
        ASSERT_TRUE(written) << c.name;
        EXPECT_TRUE(written->seeded);
        EXPECT_FALSE(written->task_seeded) << c.name;
        ASSERT_TRUE(written->seeded_at) << c.name;
        if (c.kept_time) {
            EXPECT_EQ(*written->seeded_at, *c.kept_time);
        }
        EXPECT_TRUE(std::regex_match(
            *written->seeded_at,
            std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << *written->seeded_at;
        const std::string text = test::read_file(marker);
        EXPECT_EQ(text, "{\n  \"seeded\": true,\n  \"seeded_at\": \"" + *written->seeded_at +
                            "\",\n  \"task_seeded\": false\n}");
    }
}

TEST_F(Knowledge, ASeedNeverOverwritesAFileAndWritesTheDocumentsAsSpecified) {
    bootstrap(pool, root, std::nullopt, no_zone);
    test::write_file(root / "Knowledge/Log.md", "my own log\n");
    fs::remove(root / ".pelko/types/concept.md");
    fs::remove(marker);
    bootstrap(pool, root, std::nullopt, no_zone);
    EXPECT_EQ(test::read_file(root / "Knowledge/Log.md"), "my own log\n");
    EXPECT_TRUE(fs::exists(root / ".pelko/types/concept.md"));

    const std::string person = test::read_file(root / ".pelko/types/person.md");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        person, parts,
        std::regex("---\nid: [0-9A-Z]{26}\ntype: doc\ntitle: Person\nicon: User\nicon_color: "
                   "blue\nprops:\n  - name: email\n    type: string\n  - name: member\n"
                   "    type: string\ncreated: (\\S+)\nupdated: (\\S+)\n---\n\n## Summary\n\n"
                   "[^\n]+\n\n## Notes\n\n[^\n]+\n\n## Claims\n\n[^\n]+\n\n## Timeline\n\n"
                   "- \\[YYYY-MM-DD\\] What happened — \\[source\\]\n")))
        << person;
    EXPECT_EQ(parts[1], parts[2]);
    EXPECT_EQ(test::read_file(root / ".pelko/types/decision.md").find("props:"), std::string::npos);
    const std::string skill = test::read_file(root / ".agents/skills/knowledge-maintenance/SKILL.md");
    EXPECT_TRUE(skill.starts_with("---\nname: knowledge-maintenance\ndescription: "));
    EXPECT_NE(skill.find("\"catch the knowledge up\" or \"update the project pages\".'"), std::string::npos);
    EXPECT_NE(skill.find("`KNOWLEDGE_OK`"), std::string::npos);
}

TEST_F(Knowledge, TheTimeZoneComesFromTheLinkTarget) {
    const struct {
        const char* target;  // none: a plain file
        std::optional<std::string> zone;
    } cases[] = {
        {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
        {"../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"/usr/share/zoneinfo/", std::nullopt},
        {"/etc/other", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path link = root / "localtime";
        fs::remove(link);
        if (c.target) {
            fs::create_symlink(c.target, link);
        } else {
            test::write_file(link, "TZif");
        }
        EXPECT_EQ(local_iana_timezone(link), c.zone) << (c.target ? c.target : "plain file");
    }
    EXPECT_EQ(local_iana_timezone(root / "missing"), std::nullopt);
}

}  // namespace
}  // namespace pelko::knowledge
