/*
 * Runs the launch_fallback_scaffold command against real folders, the home_projects table and a
 * fake cloud, then compares its JSON report with what each of them holds. A run may rename the
 * project, write the overview, the collection with its view and records, and the app, and post the
 * template's tasks; a piece that is already there is skipped and reported as such. Tests therefore
 * put existing files, links or cloud tasks in place before they call the command. The fixture's
 * HTTP handlers store posted tasks and list them again, which lets a second run see the first
 * one's work. Events, stored tasks and refusals are shared with those handlers under one mutex.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "home/home_world.hpp"
#include "project_agents/launch_scaffold.hpp"
#include "util/clock.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"
#include "util/zoned.hpp"

namespace pelko::launch_scaffold {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// The front matter of a document as ordered JSON, and its body.
std::pair<ordered_json, std::string> read_doc(const fs::path& path) {
    const std::string text = test::read_file(path);
    EXPECT_TRUE(text.starts_with("---\n")) << text;
    // Starting at 3, on the line feed that ends the opening fence, lets an empty front matter
    // match too: in "---\n---\n" the closing fence is found at 3 and the matter has length 0.
    const std::size_t end = text.find("\n---\n", 3);
    EXPECT_NE(end, std::string::npos) << text;
    // The length end - 3 takes in the line feed that ends the last field. The body starts after
    // the five characters of the closing fence, so the blank line below the fence belongs to the
    // body.
    return {yaml::parse_ordered_json(text.substr(4, end - 3)), text.substr(end + 5)};
}

// The home world with the scaffold command, the cloud's task routes and the events recorded.
class Scaffold : public test::HomeWorld {
protected:
    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>();
    // Declared after the clock because members are initialised in order and this one takes it.
    clock::Scoped scoped{manual};
    // Read once, in whole seconds, so the times written to files can be compared exactly.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Guards the events, the stored tasks and the refusals, which the listener and the HTTP
    // handlers reach from their own calls.
    std::mutex mutex;
    std::vector<std::string> events;
    // The tasks the cloud holds per project uid, and the names it refuses with 503.
    std::map<std::string, Json> cloud_tasks;
    std::set<std::string> refused;

    Scaffold() {
        // The clock stands still from here, so created and updated come out equal.
        manual->set_unix_seconds(now);
        register_launch_scaffold_commands(registry);
        app.listen([this](const std::string& event, const ordered_json&) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        });
        cloud().http().on("GET", "/tasks", [this](const test::RecordedRequest& request) {
            std::lock_guard lock(mutex);
            // The request carries a single parameter, so whatever follows the first equals sign is
            // the encoded uid.
            const std::string uid = percent::decode(request.query.substr(request.query.find('=') + 1));
            // Looked up with count first: indexing an unknown uid would add a null entry, and the
            // answer would be "null" instead of an empty list.
            const Json listed = cloud_tasks.count(uid) ? cloud_tasks[uid] : Json::array();
            return test::FakeResponse::json(200, listed.dump());
        });
        cloud().http().on("POST", "/tasks", [this](const test::RecordedRequest& request) {
            std::lock_guard lock(mutex);
            const Json body = Json::parse(request.body);
            // A refused task is answered before anything is stored, so later listings do not show
            // it.
            if (refused.count(body["name"])) return test::FakeResponse::json(503, R"({"message":"busy"})");
            // Stored tasks are what a later GET returns, and a non-empty list is what keeps a
            // second run from posting again. Ids count up per project, from task-1.
            Json& listed = cloud_tasks[body["projectUid"]];
            if (listed.is_null()) listed = Json::array();
            Json task = body;
            task["id"] = "task-" + std::to_string(listed.size() + 1);
            listed.push_back(task);
            return test::FakeResponse::json(200, task.dump());
        });
    }

    // Hands over the events and empties the list, so each check covers just what happened since
    // the previous call.
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // Request bodies pile up over a whole test, across projects and runs, so a later check that no
    // task was posted compares against the earlier count.
    std::vector<std::string> task_posts() {
        std::vector<std::string> bodies;
        for (const test::RecordedRequest& request : cloud().http().requests("POST", "/tasks"))
            bodies.push_back(request.body);
        return bodies;
    }
    // Gives the command's answer as text: the report on success, or a string starting with "error:
    // ".
    std::string scaffold(const std::string& id, const std::string& challenge) {
        return outcome("launch_fallback_scaffold", {{"homeProjectId", id}, {"challenge", challenge}});
    }
    // The expected report, compared as text, so the keys must stand in this order. The view has no
    // argument of its own: in these tests it is reported together with the collection.
    static std::string report(bool renamed, bool overview, bool collection, int records, int tasks,
                              bool artifact) {
        return ordered_json{{"renamed", renamed},  {"overview", overview}, {"collection", collection},
                            {"records", records},  {"view", collection},   {"tasks", tasks},
                            {"artifact", artifact}}
            .dump();
    }
    std::string name_of(const std::string& id) {
        return scalar("select name from home_projects where id = $1", {db::param(id)});
    }
    std::string uid_of(const std::string& id) {
        return scalar("select project_uid from home_projects where id = $1", {db::param(id)});
    }
    // Every file below the folder, relative and sorted; record file names become "records/<id>".
    std::vector<std::string> tree(const fs::path& folder) {
        std::vector<std::string> files;
        // A missing folder counts as an empty tree instead of throwing.
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_directory()) continue;
            std::string rel = fs::relative(entry.path(), folder).string();
            // Record files are named by ids made during the run, so the name is replaced while the
            // entry stays: six records give six equal lines, and their number is still checked.
            const std::size_t records = rel.find("/records/");
            if (records != std::string::npos) rel = rel.substr(0, records) + "/records/<id>";
            files.push_back(rel);
        }
        // Directory iteration has no fixed order.
        std::sort(files.begin(), files.end());
        return files;
    }
};

const std::vector<std::string> LAUNCH_TREE = {
    "Agent Assets/milestones/_collection.yaml",
    "Agent Assets/milestones/_views/all.yaml",
    "Agent Assets/milestones/records/<id>",
    "Agent Assets/milestones/records/<id>",
    "Agent Assets/milestones/records/<id>",
    "Agent Assets/milestones/records/<id>",
    "Agent Assets/milestones/records/<id>",
    "Agent Assets/milestones/records/<id>",
    "Overview.md",
    "apps/milestones/app.openui",
};

TEST_F(Scaffold, AFirstProjectGetsTheWholeLaunchScaffoldOnceAndASecondRunWritesNothing) {
    const std::string id = home("my-first-project");
    const std::string challenge = "Launching our beta by end of August";
    EXPECT_EQ(scaffold(id, challenge), report(true, true, true, 6, 5, true));
    // The rename is announced before the tasks.
    EXPECT_EQ(take_events(), (std::vector<std::string>{"home://changed", "tasks://changed"}));
    EXPECT_EQ(name_of(id), "Beta Launch");
    const fs::path folder = root / "beta-launch";
    EXPECT_EQ(tree(folder), LAUNCH_TREE);
    // The files belong under the folder of the new name, with nothing under the default one.
    EXPECT_FALSE(exists("my-first-project"));

    const Template launch = parse_template(template_text("launch"));
    const fs::path collection = folder / "Agent Assets" / "milestones";
    EXPECT_EQ(test::read_file(collection / "_collection.yaml"), launch.collection_yaml);
    EXPECT_EQ(test::read_file(collection / "_views" / "all.yaml"),
              "type: table\nname: All milestones\nvisibleFields: []\nsort: { due: asc }\n");

    const auto [overview, body] = read_doc(folder / "Overview.md");
    const std::string time = zoned::format_utc(zoned::Instant{std::chrono::seconds(now)});
    ASSERT_EQ(overview.size(), 5u);
    EXPECT_EQ(overview.begin().key(), "id");
    EXPECT_EQ(overview["id"].get<std::string>().size(), 26u);
    // The id is new on each run, so it is copied from the result; the other four values and the
    // order of the keys are compared through the text.
    EXPECT_EQ(overview.dump(), ordered_json({{"id", overview["id"]},
                                             {"type", "doc"},
                                             {"title", "Overview"},
                                             {"created", time},
                                             {"updated", time}})
                                   .dump());
    EXPECT_TRUE(time.ends_with("+00:00")) << time;
    EXPECT_EQ(
        body,
        "\n# Beta Launch — Overview\n\n## Goal\n\nLaunching our beta by end of August\n\n\n## Outcome\n\n"
        "- The observable end state — the metric that says \"done\"\n"
        "- The artifact or release that exists at the end\n"
        "- The decision the launch unlocks (go/no-go for GA, next campaign…)\n\n## Plan\n\n"
        "3–5 phases from now to the launch date, each with its rough week. This mirrors the "
        "milestone records\nin the tracker.\n");

    // The records in the template's order (ULIDs of one run sort by time, not by order, so they
    // are matched by their phase), each front matter the id first, then the record's fields.
    std::vector<ordered_json> records;
    for (const auto& entry : fs::directory_iterator(collection / "records")) {
        const auto [matter, record_body] = read_doc(entry.path());
        // A record has no body of its own: what remains is the blank line after the fence and the
        // closing line feed.
        EXPECT_EQ(record_body, "\n\n");
        // The file name and the id inside must agree.
        EXPECT_EQ(matter["id"], entry.path().stem().string());
        EXPECT_TRUE(test::read_file(entry.path()).ends_with("\n---\n\n\n"));
        ordered_json fields = matter;
        // With the id removed, what is left can be compared with the template's record, key order
        // and value types included.
        fields.erase("id");
        EXPECT_EQ(matter.begin().key(), "id");
        records.push_back(fields);
    }
    for (const ordered_json& record : launch.records) {
        // Six files were found above, and each of the six template records must match exactly one
        // of them, so none is doubled, lost or altered.
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const ordered_json& r) { return r.dump() == record.dump(); }),
                  1)
            << record.dump();
    }

    // The pieces of the app come from different places: the header from the challenge and the
    // collection's slug, fieldNames from the schema in its order, and the query path from the
    // folder after the rename. A path built from the default name would point at a folder that
    // does not exist.
    EXPECT_EQ(
        test::read_file(folder / "apps" / "milestones" / "app.openui"),
        "root = Stack([header, kpis, table])\n"
        "header = CardHeader(\"Launching our beta by end of August\", \"Milestones tracker\")\n"
        "kpis = Stack([totalKpi], \"row\", \"m\")\n"
        "totalKpi = Card([TextContent(\"Total\", \"small\"), TextContent(@Count(rows), \"large-heavy\")], "
        "\"sunk\")\n"
        "table = Table(cols, rows)\n"
        "cols = @Each(fieldNames, \"f\", Col(f, f))\n"
        "fieldNames = [\"phase\", \"due\", \"owner\", \"status\", \"notes\"]\n"
        "rows = Query(\"collection.query\", { project: \"shared\", collection: \"beta-launch/Agent "
        "Assets/milestones\" }, [], 180)\n");

    const std::vector<std::string> posts = task_posts();
    // Fatal, because the loop below uses the same index in the template's tasks.
    ASSERT_EQ(posts.size(), 5u);
    for (std::size_t i = 0; i < posts.size(); ++i) {
        // Tasks are posted in template order, and each text serves as both name and prompt. The
        // project name is the new one, while the uid links the task to the project and is what the
        // listing asks for.
        EXPECT_EQ(posts[i], ordered_json({{"name", launch.tasks[i]},
                                          {"projectId", storage.id},
                                          {"projectName", "Beta Launch"},
                                          {"projectUid", uid_of(id)},
                                          {"prompt", launch.tasks[i]},
                                          {"triggerMode", "manual"}})
                                .dump());
    }
    const auto lists = cloud().http().requests("GET", "/tasks");
    // Existing tasks are asked for once per run, not once per task.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].query, "projectUid=" + cloud::encode_query_value(uid_of(id)));

    // The second run finds every piece and writes, posts and emits nothing.
    std::map<std::string, std::string> before;
    // Keeps the contents by path, so comparing the two maps reveals a file that was added, removed
    // or changed.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) before[entry.path()] = test::read_file(entry.path());
    // Nothing is renamed this time either, as the project no longer has the default name.
    EXPECT_EQ(scaffold(id, challenge), report(false, false, false, 0, 0, false));
    EXPECT_EQ(take_events(), std::vector<std::string>{});
    EXPECT_EQ(task_posts().size(), 5u);
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) after[entry.path()] = test::read_file(entry.path());
    EXPECT_EQ(after, before);
}

TEST_F(Scaffold, OnlyTheDefaultNameIsRenamedAndTheGenericNameKeepsTheFolder) {
    struct Case {
        const char* name;
        const char* challenge;
        const char* final_name;
        const char* folder;
        bool renamed;
    };
    // The default is matched exactly: "My First Project" is left alone, while "my-first-project"
    // is renamed. In the last row the new name leads to the same folder, so renamed is true though
    // the path does not move.
    const Case cases[] = {
        {"My First Project", "Launch the beta", "My First Project", "my-first-project", false},
        {"Garden", "Launch the beta", "Garden", "garden", false},
        {"my-first-project", "Get fit", "My First Project", "my-first-project", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = home(c.name);
        EXPECT_EQ(scaffold(id, c.challenge), report(c.renamed, true, true, 6, 5, true));
        EXPECT_EQ(name_of(id), c.final_name);
        EXPECT_TRUE(exists(std::string(c.folder) + "/Overview.md"));
        std::vector<std::string> expected = {"tasks://changed"};
        if (c.renamed) expected.insert(expected.begin(), "home://changed");
        EXPECT_EQ(take_events(), expected);
        // The first and last rows share a folder. Without this removal the last run would find the
        // first one's files and report nothing written.
        fs::remove_all(root / c.folder);
    }
}

TEST_F(Scaffold, EachPieceThatExistsIsLeftAloneAndTheOthersAreWritten) {
    const Template generic = parse_template(template_text("generic"));
    // A lower-case overview, records without a schema, a folder of the app's name without an app.
    const std::string id = home("Garden");
    // The overview is looked for without regard to case, so this file counts as one.
    test::write_file(root / "garden/overview.md", "mine\n");
    test::write_file(root / "garden/Agent Assets/items/records/old.md", "---\nid: old\n---\n\n\n");
    // An empty folder is not an app; app.openui has to be inside it.
    fs::create_directories(root / "garden/apps/items");
    // The collection is reported as new because old.md alone, without _collection.yaml, does not
    // make one.
    EXPECT_EQ(scaffold(id, "Grow tomatoes"), report(false, false, true, 6, 5, true));
    EXPECT_FALSE(fs::exists(root / "garden/Overview.md"));
    EXPECT_EQ(test::read_file(root / "garden/overview.md"), "mine\n");
    // Six new records beside old.md, which stays where it was.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "garden/Agent Assets/items/records"),
                            fs::directory_iterator()),
              7);
    EXPECT_EQ(test::read_file(root / "garden/Agent Assets/items/_collection.yaml"), generic.collection_yaml);
    EXPECT_TRUE(fs::exists(root / "garden/apps/items/app.openui"));

    // An app in any folder under apps/ suppresses the app; a task in the cloud suppresses them all.
    const std::string other = home("Orchard");
    test::write_file(root / "orchard/apps/something-else/app.openui", "root = Stack([])\n");
    // One task of any content is enough to hold back all five, as the list just has to be
    // non-empty.
    cloud_tasks[uid_of(other)] = Json::array({{{"id", "t1"}}});
    // Drops the events of the Garden run, so the check below speaks for Orchard alone.
    take_events();
    EXPECT_EQ(scaffold(other, "Grow apples"), report(false, true, true, 6, 0, false));
    EXPECT_FALSE(fs::exists(root / "orchard/apps/items"));
    // With no rename and no task posted there is nothing to announce, even though files were
    // written.
    EXPECT_EQ(take_events(), std::vector<std::string>{});
    // Still the five from Garden; Orchard added none.
    EXPECT_EQ(task_posts().size(), 5u);

    // A blank challenge leaves the Goal line empty and titles the app with the project's name.
    const std::string blank = home("Blank");
    EXPECT_EQ(scaffold(blank, " \n "), report(false, true, true, 6, 5, true));
    // The heading takes the generic template's project name. The project itself is still called
    // "Blank", since a name other than the default is not changed.
    EXPECT_TRUE(read_doc(root / "blank/Overview.md")
                    .second.starts_with("\n# My First Project — Overview\n\n## Goal\n\n\n\n## Outcome"));
    EXPECT_NE(test::read_file(root / "blank/apps/items/app.openui")
                  .find("CardHeader(\"My First Project\", \"Items tracker\")"),
              std::string::npos);
}

TEST_F(Scaffold, AHostileChallengeIsEscapedInTheAppAndKeptWholeInTheOverview) {
    // Mixes quotes, a backslash, both kinds of line break and double braces, and is then padded
    // past 64 KiB so that length is tested along with content.
    std::string challenge = "  \"quoted\" back\\slash\n{{curly}} line\r\n\"quoted\" four ";
    while (challenge.size() < 64 * 1024) challenge += "more {{words}} \"here\"\n";
    const std::string id = home("Hostile");
    EXPECT_EQ(scaffold(id, challenge), report(false, true, true, 6, 5, true));
    const std::string app = test::read_file(root / "hostile/apps/items/app.openui");
    // The title ends after "four", which is 48 characters before escaping, and has no ellipsis.
    // Line breaks have become single spaces, quotes and the backslash are escaped, and the braces
    // pass through unchanged.
    EXPECT_NE(
        app.find("header = CardHeader(\"\\\"quoted\\\" back\\\\slash {{curly}} line \\\"quoted\\\" four\", "
                 "\"Items tracker\")\n"),
        std::string::npos)
        << app.substr(0, 300);
    // One line feed for each of the app's eight statements, so no line break from the challenge
    // got into the script and split one.
    EXPECT_EQ(std::count(app.begin(), app.end(), '\n'), 8);
    const std::string body = read_doc(root / "hostile/Overview.md").second;
    // The challenge is trimmed at its ends and otherwise kept, its own carriage return included;
    // dropping those applies to the template text, not to what is put into it.
    EXPECT_NE(body.find("## Goal\n\n" + std::string(unicode::trim_white_space(challenge)) + "\n\n## Outcome"),
              std::string::npos);
}

TEST_F(Scaffold, LinksInTheProjectFolderCountAsExistingAndTheirTargetsStayUntouched) {
    const fs::path outside = base / "outside";
    fs::create_directories(outside / "assets");
    test::write_file(outside / "notes.md", "outside\n");
    const std::string id = home("Linked");
    fs::create_directories(root / "linked");
    fs::create_directory_symlink(outside / "assets", root / "linked/Agent Assets");
    fs::create_symlink(outside / "notes.md", root / "linked/Overview.md");
    fs::create_directory_symlink(outside / "assets", root / "linked/apps");
    // Each link stands where a piece would go, so all the file pieces are skipped. Tasks need no
    // folder and are still posted.
    EXPECT_EQ(scaffold(id, "Grow tomatoes"), report(false, false, false, 0, 5, false));
    EXPECT_EQ(test::read_file(outside / "notes.md"), "outside\n");
    // Empty means that nothing was written through either of the two directory links.
    EXPECT_TRUE(fs::is_empty(outside / "assets"));
    // The link is still a link and was not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(root / "linked/Overview.md"));

    // A project folder that is itself a link is left alone whole.
    const std::string other = home("Elsewhere");
    // The target is an empty folder, so no existing piece could explain the skipping: it is the
    // link itself that stops the writing.
    fs::create_directory_symlink(outside / "assets", root / "elsewhere");
    EXPECT_EQ(scaffold(other, "Grow tomatoes"), report(false, false, false, 0, 5, false));
    EXPECT_TRUE(fs::is_empty(outside / "assets"));
}

TEST_F(Scaffold, ARefusedTaskIsSkippedAndASecondRunPostsNone) {
    const std::string id = home("Busy");
    const Template generic = parse_template(template_text("generic"));
    // The third of five tasks, so the run has to go on past the refusal to reach the last two.
    refused.insert(generic.tasks[2]);
    // The report counts accepted tasks, and one acceptance is enough for the event below.
    EXPECT_EQ(scaffold(id, "Grow tomatoes"), report(false, true, true, 6, 4, true));
    EXPECT_EQ(take_events(), std::vector<std::string>{"tasks://changed"});
    EXPECT_TRUE(exists("busy/Overview.md"));
    const std::size_t posted = task_posts().size();
    // The cloud now lists four tasks, which is enough to hold back the whole set, so the refused
    // one is not tried again.
    EXPECT_EQ(scaffold(id, "Grow tomatoes"), report(false, false, false, 0, 0, false));
    EXPECT_EQ(task_posts().size(), posted);
    EXPECT_TRUE(exists("busy/apps/items/app.openui"));
}

TEST_F(Scaffold, AProjectWithoutItsStorageFailsBeforeWritingAndAnUnknownIdFailsAtOnce) {
    // Inserted directly so that the project has no storage behind it. The default name and a
    // launch challenge are chosen on purpose: a run that got further would rename the project and
    // write to beta-launch, so the name and both possible folders are checked below.
    const std::string unanchored = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, "
        "'my-first-project', "
        "'u-1', $2) returning id",
        {db::param(workspace.id), db::param(cache_channel(std::nullopt))});
    const std::string answer = scaffold(unanchored, "Launch the beta");
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    EXPECT_EQ(name_of(unanchored), "my-first-project");
    EXPECT_FALSE(exists("my-first-project")) << answer;
    EXPECT_FALSE(exists("beta-launch")) << answer;
    // The failure comes before the cloud is given any task.
    EXPECT_TRUE(task_posts().empty());

    const std::string missing = uuid::random_v4();
    // A well-formed id with no project behind it is named in full in the error.
    EXPECT_EQ(scaffold(missing, "x"), "error: home project not found: " + missing);
    // An id that is not a UUID fails as well; just the seven characters of the error prefix are
    // compared, leaving the wording free.
    EXPECT_EQ(
        outcome("launch_fallback_scaffold", {{"homeProjectId", "nope"}, {"challenge", "x"}}).substr(0, 7),
        "error: ");
}

}  // namespace
}  // namespace pelko::launch_scaffold
