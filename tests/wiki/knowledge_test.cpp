/*
 * Exercises bootstrap, which seeds the knowledge files into a workspace root, records its state in
 * .pelko/knowledge.json and posts a nightly task to the cloud. The marker it finds decides the
 * rest: whether files are seeded, whether a task is posted and whether the marker is rewritten.
 * The first fixture works without a usable home project, so the task never succeeds there; the
 * derived one adds the database rows and a signed-in fake cloud that the task needs. Tests run
 * bootstrap again on the same root to show what a later session start does.
 */
#include "wiki/knowledge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::knowledge {
namespace {

namespace fs = std::filesystem;

// A well-formed UUID that no test inserts, so looking it up in the fresh database finds no row.
constexpr const char* NO_HOME_PROJECT = "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";

class Knowledge : public ::testing::Test {
protected:
    db::Pool pool = db::connect(test::fresh_database_url("knowledge"));
    // The next two paths are built from root, so it has to be declared before them. Nothing is
    // ever created at no_zone, which stands for a machine without a localtime link.
    fs::path root = test::temp_dir("knowledge");
    fs::path marker = root / ".pelko/knowledge.json";
    fs::path no_zone = root / "no-localtime";

    // The files expected together after a seed and absent together when the marker says seeding
    // was done. The Knowledge/Decisions directory is seeded too but is checked apart, as it is no
    // file.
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
        // False means the marker must stay byte for byte as it was, even where it lacks seeded_at.
        bool writes_marker;
        // A time that must survive the rewrite of the marker. Without one, any time in the right
        // format is accepted.
        std::optional<std::string> kept_time;
    } cases[] = {
        {"none", std::nullopt, true, true, std::nullopt},
        {"invalid", "{not json", true, true, std::nullopt},
        {"duplicate key", R"({"seeded": true, "seeded": true})", true, true, std::nullopt},
        {"seeded only", R"({"seeded": true})", false, true, std::nullopt},
        {"seeded at null", R"({"seeded": true, "seeded_at": null, "extra": 1})", false, true, std::nullopt},
        {"seeded with time", R"({"seeded": true, "seeded_at": "2024-01-01T00:00:00+00:00"})", false, true,
         "2024-01-01T00:00:00+00:00"},
        {"complete", R"({"seeded": true, "task_seeded": true})", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Files seeded by one case would otherwise still be there for the next and hide a wrong
        // decision.
        fs::remove_all(root);
        fs::create_directories(root);
        if (c.marker) test::write_file(marker, *c.marker);
        // A home project whose storage cannot be resolved: the task fails, quietly.
        bootstrap(pool, root, std::optional<std::string>(NO_HOME_PROJECT), no_zone);
        for (const std::string& file : seed_files())
            EXPECT_EQ(fs::exists(root / file), c.seeds) << c.name << file;
        EXPECT_EQ(fs::is_directory(root / "Knowledge/Decisions"), c.seeds) << c.name;
        if (!c.writes_marker) {
            // Raw text is compared because a rewrite would show at once: the one-line JSON of this
            // case would come back indented and with seeded_at added.
            EXPECT_EQ(test::read_file(marker), *c.marker) << c.name;
            continue;
        }
        std::optional<Marker> written = read_marker(marker);
        ASSERT_TRUE(written) << c.name;
        EXPECT_TRUE(written->seeded);
        // The home project is not found, so no task was created. Leaving the flag false is what
        // lets a later start try again.
        EXPECT_FALSE(written->task_seeded) << c.name;
        ASSERT_TRUE(written->seeded_at) << c.name;
        if (c.kept_time) {
            EXPECT_EQ(*written->seeded_at, *c.kept_time);
        }
        // The fraction may have no digits or exactly 3, 6 or 9, and UTC is spelled +00:00, not Z.
        // The kept time 2024-01-01T00:00:00+00:00 matches without a fraction.
        EXPECT_TRUE(std::regex_match(
            *written->seeded_at,
            std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << *written->seeded_at;
        // Fixes the exact layout: this key order, two spaces of indent and no newline at the end.
        // It also shows that unknown keys are dropped, since "extra" from the "seeded at null"
        // case has no place in it.
        const std::string text = test::read_file(marker);
        EXPECT_EQ(text, "{\n  \"seeded\": true,\n  \"seeded_at\": \"" + *written->seeded_at +
                            "\",\n  \"task_seeded\": false\n}");
    }
}

TEST_F(Knowledge, ASeedNeverOverwritesAFileAndWritesTheDocumentsAsSpecified) {
    bootstrap(pool, root, std::nullopt, no_zone);
    test::write_file(root / "Knowledge/Log.md", "my own log\n");
    test::write_file(root / ".pelko/types/person.md", "my own person type\n");
    const std::string concept_before = test::read_file(root / ".pelko/types/concept.md");
    fs::remove(root / ".pelko/types/concept.md");
    // Without the marker the next bootstrap seeds again. Were it kept, that call would skip every
    // file and the checks below would prove nothing about overwriting.
    fs::remove(marker);
    bootstrap(pool, root, std::nullopt, no_zone);
    EXPECT_EQ(test::read_file(root / "Knowledge/Log.md"), "my own log\n");
    EXPECT_EQ(test::read_file(root / ".pelko/types/person.md"), "my own person type\n");
    // Only the missing file comes back, and with a new id.
    const std::string concept_after = test::read_file(root / ".pelko/types/concept.md");
    // The first 35 characters end just after the id line: 4 for "---" and its newline, 4 for "id:
    // ", 26 for the id and 1 for the newline.
    EXPECT_NE(concept_after.substr(0, 35), concept_before.substr(0, 35));
    // person.md was replaced by hand above, so the root is emptied to get the seeded text back.
    fs::remove_all(root);
    bootstrap(pool, root, std::nullopt, no_zone);

    const std::string person = test::read_file(root / ".pelko/types/person.md");
    // Holds iterators into person, so that string must stay alive and unchanged while the captures
    // are read.
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        person, parts,
        std::regex("---\nid: [0-9A-Z]{26}\ntype: doc\ntitle: Person\nicon: User\nicon_color: "
                   "blue\nprops:\n  - name: email\n    type: string\n  - name: member\n"
                   "    type: string\ncreated: (\\S+)\nupdated: (\\S+)\n---\n\n## Summary\n\n"
                   "[^\n]+\n\n## Notes\n\n[^\n]+\n\n## Claims\n\n[^\n]+\n\n## Timeline\n\n"
                   "- \\[YYYY-MM-DD\\] What happened — \\[source\\]\n")))
        << person;
    // The captures are the created and updated times. They are compared as text, so they must
    // agree to the last digit.
    EXPECT_EQ(parts[1], parts[2]);
    EXPECT_EQ(test::read_file(root / ".pelko/types/decision.md").find("props:"), std::string::npos);
    const std::string skill = test::read_file(root / ".agents/skills/knowledge-maintenance/SKILL.md");
    EXPECT_TRUE(skill.starts_with("---\nname: knowledge-maintenance\ndescription: "));
    EXPECT_NE(skill.find("\"catch the knowledge up\" or \"update the project pages\".'"), std::string::npos);
    EXPECT_NE(skill.find("`KNOWLEDGE_OK`"), std::string::npos);
}

// Everything after "zoneinfo/" in the link's target is the zone, however many parts it has, as in
// America/Argentina/Buenos_Aires. Nothing after it, a target elsewhere, a plain file or a missing
// path gives no zone.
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
        // create_symlink fails if the path exists, so the previous case's entry goes first. This
        // removes the link itself, not its target, and does nothing in the first round.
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

// A home project whose storage project is anchored, with the session signed in against the
// fake cloud, so that the nightly task can really be created.
class KnowledgeCloud : public Knowledge {
protected:
    // The members below run SQL in their initialisers, through the base fixture's pool, which
    // already exists by then. Their order matters as well: storage needs workspace, and home needs
    // workspace, storage and channel.
    test::CloudWorld world;
    std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', '/w') returning id");
    std::string storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(workspace)});
    std::string channel = scalar("select gen_random_uuid()");
    // Anchors the channel to the storage project before inserting the home project, so the home
    // project's storage can be resolved from the start.
    std::string home = [this] {
        pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                             {db::param(channel), db::param(storage)});
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) "
            "values ($1, 'Launch Plan', '01JUIDLAUNCH', $2) returning id",
            {db::param(workspace), db::param(channel)});
    }();
    // Lives in a temp directory of its own because tests empty root, which would delete the link
    // with it.
    fs::path zone = [this] {
        fs::path link = test::temp_dir("knowledge_zone") / "localtime";
        fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
        return link;
    }();

    KnowledgeCloud() { world.sign_in(test::fresh_token("k")); }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    // Sets the status for later POSTs to /tasks. The body is the same for success and failure, so
    // only the status tells them apart.
    void cloud_answers(int status) {
        world.cloud.http().on("POST", "/tasks", test::FakeResponse::json(status, R"({"id": "task_1"})"));
    }
    // Returns the requests recorded so far in the whole test, failed ones included, so a caller
    // inside a loop has to compare counts.
    std::vector<test::RecordedRequest> task_posts() const {
        return world.cloud.http().requests("POST", "/tasks");
    }
};

// Runs 4 markers, with and without a home project, with the cloud up and failing: 16 rounds in
// all, each from an empty root.
TEST_F(KnowledgeCloud, TheNightlyTaskIsCreatedOnceForAHomeProjectAndRetriedAfterAFailure) {
    // A null text means that no marker file is written.
    const char* const markers[][2] = {
        {"none", nullptr},
        {"invalid", "{not json"},
        {"seeded", R"({"seeded": true, "seeded_at": "2024-01-01T00:00:00+00:00"})"},
        {"complete", R"({"seeded": true, "seeded_at": "2024-01-01T00:00:00+00:00", "task_seeded": true})"},
    };
    // projectUid is the home project's own uid, whereas projectId is the id of the storage
    // project's local row. The schedule is a cron line for 03:00 every day, read together with the
    // timezone.
    const nlohmann::json expected_task = {
        {"name", "Knowledge maintenance"},
        {"description",
         "Nightly knowledge-layer pass: updates entity pages and the project log; posts a briefing only when "
         "something changed."},
        {"prompt",
         "Run the knowledge-maintenance skill (.agents/skills/knowledge-maintenance/SKILL.md) and follow it "
         "exactly."},
        {"triggerMode", "schedule"},
        {"schedule", "0 3 * * *"},
        {"timezone", "Europe/Berlin"},
        {"projectUid", "01JUIDLAUNCH"},
        {"projectId", storage},
        {"projectName", "Launch Plan"},
    };
    for (const auto& [state, old_marker] : markers) {
        for (const bool with_home : {true, false}) {
            for (const bool cloud_up : {true, false}) {
                const std::string name =
                    std::string(state) + (with_home ? " home" : " no home") + (cloud_up ? " up" : " failing");
                fs::remove_all(root);
                fs::create_directories(root);
                if (old_marker) test::write_file(marker, old_marker);
                cloud_answers(cloud_up ? 200 : 500);
                const std::size_t posts_before = task_posts().size();

                bootstrap(pool, root, with_home ? std::optional(home) : std::nullopt, zone);

                const bool seeds = old_marker == nullptr || std::string_view(state) == "invalid";
                for (const std::string& file : seed_files())
                    EXPECT_EQ(fs::exists(root / file), seeds) << name << " " << file;
                const bool complete = std::string_view(state) == "complete";
                const std::vector<test::RecordedRequest> posts = task_posts();
                // A failing cloud still sees exactly one request, so bootstrap does not repeat it
                // within a call. The assertion is fatal because posts.back() is read next.
                ASSERT_EQ(posts.size() - posts_before, with_home && !complete ? 1u : 0u) << name;
                if (with_home && !complete) {
                    const nlohmann::json body = nlohmann::json::parse(posts.back().body);
                    EXPECT_EQ(body, expected_task) << name;
                    // nlohmann::json sorts its keys, so the comparison above says nothing about
                    // their order. Parsing again as ordered_json keeps the order in which they
                    // were sent.
                    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(posts.back().body);
                    std::vector<std::string> keys;
                    for (auto item = ordered.begin(); item != ordered.end(); ++item)
                        keys.push_back(item.key());
                    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "prompt", "triggerMode",
                                                              "schedule", "timezone", "projectUid",
                                                              "projectId", "projectName"}))
                        << name;
                }
                if (complete) {
                    EXPECT_EQ(test::read_file(marker), old_marker) << name;
                    continue;
                }
                const std::optional<Marker> after = read_marker(marker);
                ASSERT_TRUE(after) << name;
                EXPECT_TRUE(after->seeded) << name;
                // Only an accepted task sets the flag. In "seeded home failing" it stays false
                // while seeded_at is kept, so a later start posts the task without seeding again.
                EXPECT_EQ(after->task_seeded, with_home && cloud_up) << name;
                ASSERT_TRUE(after->seeded_at) << name;
                if (std::string_view(state) == "seeded") {
                    EXPECT_EQ(*after->seeded_at, "2024-01-01T00:00:00+00:00");
                }
            }
        }
    }
}

TEST_F(KnowledgeCloud, TheTaskNamesNoTimeZoneWhenLocaltimeIsNoZoneLink) {
    cloud_answers(200);
    const fs::path plain = root / "plain-localtime";
    test::write_file(plain, "TZif");
    for (const fs::path& localtime : {plain, root / "missing"}) {
        // The first round leaves task_seeded true. With that marker in place the second round
        // would post nothing, and back() would return the first round's request again.
        fs::remove(marker);
        bootstrap(pool, root, home, localtime);
        ASSERT_FALSE(task_posts().empty());
        // at() throws if the key is absent, so timezone has to be sent as an explicit null rather
        // than left out.
        EXPECT_TRUE(nlohmann::json::parse(task_posts().back().body).at("timezone").is_null()) << localtime;
    }
}

TEST_F(KnowledgeCloud, ASecondSessionStartAfterTheTaskWritesAndSendsNothing) {
    cloud_answers(200);
    bootstrap(pool, root, home, zone);
    const std::string marker_text = test::read_file(marker);
    // The text alone would not reveal a marker rewritten with the same content; the modification
    // time can.
    const fs::file_time_type marker_time = fs::last_write_time(marker);
    // A seeded file that the user deletes must stay deleted: the marker decides, not the absence
    // of the file.
    fs::remove(root / "Knowledge/Log.md");
    bootstrap(pool, root, home, zone);
    EXPECT_EQ(task_posts().size(), 1u);
    EXPECT_EQ(test::read_file(marker), marker_text);
    EXPECT_EQ(fs::last_write_time(marker), marker_time);
    EXPECT_FALSE(fs::exists(root / "Knowledge/Log.md"));
}

}  // namespace
}  // namespace pelko::knowledge
