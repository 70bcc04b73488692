/*
 * Drives the wiki re-seed against a git repository and a database, then compares what it answers
 * with the index rows, the files on disk and the commit history. Most tests go through the
 * registered command handler, as the app's front end would; the concurrency test calls the
 * function directly so that two threads can overlap. Each test first commits files with plain git,
 * so the index knows nothing of them until the re-seed reads HEAD. The fixture shares one
 * repository, one pool and one project among these steps.
 */
#include "wiki/reindex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "formats/wiki.hpp"
#include "index/watcher.hpp"
#include "wiki/commands.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

using Json = nlohmann::json;

// The app must hold the state before a handler runs, because the handler is given only the app and
// the invocation, and the pool reaches it through that state.
class Reindex : public test::WikiProject {
protected:
    Reindex() {
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_commands(registry);
    }

    // Finds the handler by name and passes the arguments as JSON, so the registration and the
    // argument name are tested too. The reply callback writes into a local by reference, so the
    // handler has to answer before run_handler returns.
    ipc::Answer reindex_wiki(const std::string& project_id) {
        const ipc::Registry::Entry* entry = registry.find("reindex_wiki");
        EXPECT_NE(entry, nullptr);
        // EXPECT_NE records the failure but carries on, so this return keeps the null entry from
        // being dereferenced below.
        if (entry == nullptr) return ipc::Answer::failure("not registered");
        ipc::Answer answer;
        ipc::Invocation invocation{"reindex_wiki",
                                   Json{{"projectId", project_id}},
                                   [&answer](ipc::Answer a) { answer = std::move(a); },
                                   {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    // Commits the files as another git client would: junk included, nothing indexed.
    void commit_outside(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [rel_path, text] : files) {
            test::write_file(root / rel_path, text);
            // The -f takes in paths that an ignore rule would keep out, and the -- keeps a path
            // from being read as an option.
            git({"add", "-f", "--", rel_path});
        }
        // The identity is given on the command line, so the commit does not depend on any git
        // configuration or on the users table.
        git({"-c", "user.name=Git", "-c", "user.email=git@example.com", "commit", "-q", "-m", "outside"});
    }

    // Returns the paths in the order list_files gives them. Nothing is sorted here, so the
    // comparisons below also pin that order.
    std::vector<std::string> indexed() {
        std::vector<std::string> paths;
        for (const watcher::IndexedFile& file : watcher::list_files(pool, project.id))
            paths.push_back(file.rel_path);
        return paths;
    }

    App app;
    ipc::Registry registry;
};

// Has neither an id nor a type, so finding them in a file afterwards proves that the re-seed wrote
// them.
constexpr const char* PLAIN_SKILL = "---\nname: tools\ndescription: Use the tools.\n---\nSteps.\n";

TEST_F(Reindex, AnswersTheNonJunkHeadFilesAndAdoptsOnlySkillFilesNamedExactly) {
    commit_outside({{"a.md", "a"},
                    {"b/c.txt", "c"},
                    {"node_modules/x/index.js", "junk"},
                    {"b/.DS_Store", "junk"},
                    {"SKILL.md", PLAIN_SKILL},
                    {"skills/x/SKILL.md", PLAIN_SKILL},
                    {"lower/skill.md", PLAIN_SKILL},
                    {"notes/MY-SKILL.md", PLAIN_SKILL}});
    // On disk but never committed: read by no re-seed.
    test::write_file(root / "loose.md", "loose");

    const ipc::Answer answer = reindex_wiki(project.id);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Eight files were committed and two of them are junk, which leaves 6; loose.md would have
    // made it 7.
    EXPECT_EQ(answer.value, 6);
    // The JSON library compares numbers by value across its integer types, so the type needs a
    // check of its own.
    EXPECT_TRUE(answer.value.is_number_unsigned());

    for (const char* adopted : {"SKILL.md", "skills/x/SKILL.md"}) {
        const std::optional<Frontmatter> frontmatter = parse_frontmatter(read(adopted));
        ASSERT_TRUE(frontmatter) << adopted;
        EXPECT_TRUE(frontmatter->id) << adopted;
        EXPECT_EQ(frontmatter->type, "skill") << adopted;
    }
    for (const char* untouched : {"lower/skill.md", "notes/MY-SKILL.md"})
        EXPECT_EQ(read(untouched), PLAIN_SKILL);
    const std::vector<std::string> subjects = log();
    // One outside commit plus one for each of the two adopted files. The log runs newest first, so
    // SKILL.md was adopted before skills/x/SKILL.md.
    ASSERT_EQ(subjects.size(), 3u);
    EXPECT_EQ(subjects[0], "pelko: update skills/x/SKILL.md");
    EXPECT_EQ(subjects[1], "pelko: update SKILL.md");
    EXPECT_EQ(indexed(), (std::vector<std::string>{"SKILL.md", "a.md", "b/c.txt", "lower/skill.md",
                                                   "notes/MY-SKILL.md", "skills/x/SKILL.md"}));

    // A second run finds the adopted files unchanged and commits nothing more.
    const ipc::Answer again = reindex_wiki(project.id);
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, 6);
    EXPECT_EQ(log().size(), 3u);
}

TEST_F(Reindex, WithoutALocalUserItFailsAfterTheRebuild) {
    commit_outside({{"a.md", "a"}, {"SKILL.md", PLAIN_SKILL}});
    // Adopting a skill file needs an author, and without a users row there is none. The outside
    // commit brought its own identity and is not affected.
    query("delete from users");
    const ipc::Answer answer = reindex_wiki(project.id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "no local identity — log in / complete onboarding first");
    // The rows are there although the answer is a failure: the rebuild is kept, and only the
    // adoption and its commit are missing.
    EXPECT_EQ(indexed(), (std::vector<std::string>{"SKILL.md", "a.md"}));
    EXPECT_EQ(read("SKILL.md"), PLAIN_SKILL);
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(Reindex, TwoRunsAtOnceBothAnswerTheSameIndex) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 60; ++i)
        files.emplace_back("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
    commit_outside(files);
    // The lambda refers to the fixture, and both results are fetched before the test ends. If a
    // run throws, get() rethrows it here and the test fails.
    auto run = [&] { return reindex(pool, project.id); };
    std::future<std::size_t> first = std::async(std::launch::async, run);
    std::future<std::size_t> second = std::async(std::launch::async, run);
    EXPECT_EQ(first.get(), 60u);
    EXPECT_EQ(second.get(), 60u);
    EXPECT_EQ(indexed().size(), 60u);
    // Counts the table's own rows as well: two runs that each inserted everything would leave 120.
    EXPECT_EQ(scalar("select count(*) from files where project_id = $1", {db::param(project.id)}), "60");
}

TEST_F(Reindex, AReferencedOrUnknownProjectIsRefused) {
    const std::filesystem::path outside = test::temp_dir("reindex_ref");
    test::write_file(outside / "SKILL.md", PLAIN_SKILL);
    test::run_git({"-C", outside.string(), "init", "-q"});
    test::run_git({"-C", outside.string(), "add", "SKILL.md"});
    test::run_git({"-C", outside.string(), "-c", "user.name=Git", "-c", "user.email=git@example.com",
                   "commit", "-q", "-m", "outside"});
    // The same slug as a folder of the workspace, so that a write through it would land there.
    test::write_file(root.parent_path() / "ref" / "SKILL.md", PLAIN_SKILL);
    // Inserted by SQL to get a project in referenced mode whose root_path lies outside the
    // workspace.
    const std::string referenced = scalar(
        "insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Ref', 'ref', "
        "'referenced', $2) returning id",
        {db::param(workspace.id), db::param(outside.string())});

    const ipc::Answer answer = reindex_wiki(referenced);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "this project is a referenced folder and is read-only");
    // Both places a write could reach are checked: the referenced folder itself and the workspace
    // folder that carries its slug.
    EXPECT_EQ(test::read_file(outside / "SKILL.md"), PLAIN_SKILL);
    EXPECT_EQ(test::read_file(root.parent_path() / "ref" / "SKILL.md"), PLAIN_SKILL);

    const ipc::Answer unknown = reindex_wiki("5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01");
    EXPECT_FALSE(unknown.ok);
}

}  // namespace
}  // namespace pelko::wiki
