#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/skills.hpp"
#include "engines/session_dirs.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"

namespace pelko::agent {
namespace launch_session_dirs_test {

namespace fs = std::filesystem;

bool exists_here(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SessionDirs, MungingReplacesEverySlashAndDot) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"/Users/ana/Tavlin/org/my.app", "-Users-ana-Tavlin-org-my-app"},
        {"/a/b.c", "-a-b-c"},
        {"/a/b/c", "-a-b-c"},
        {"/home/Ana Lee/.hidden/", "-home-Ana Lee--hidden-"},
        {"/x/\xff/y_\u00e9", "-x-\uFFFD-y_\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(munge_session_dir(c.path), c.expected) << c.path;
}

// A home folder whose Claude Code session store holds the given stores, each with its files.
class SessionStore : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = test::temp_dir("home");
        root_ = home_ / ".claude" / "projects";
        fs::create_directories(root_);
        home_env_.emplace("HOME", home_.c_str());
    }
    fs::path store(const std::string& path) const { return root_ / munge_session_dir(path); }

    fs::path home_;
    fs::path root_;
    std::optional<test::ScopedEnv> home_env_;
};

TEST_F(SessionStore, MovesTheStoreOrMergesWhatIsMissing) {
    test::write_file(store("/w/old") / "a.jsonl", "a");
    migrate_engine_session_dirs("/w/old", "/w/new");
    EXPECT_FALSE(exists_here(store("/w/old")));
    EXPECT_EQ(test::read_file(store("/w/new") / "a.jsonl"), "a");

    // Into an existing store only the entries missing there move; the rest stays behind.
    test::write_file(store("/w/moved") / "a.jsonl", "old a");
    test::write_file(store("/w/moved") / "b.jsonl", "old b");
    test::write_file(store("/w/taken") / "a.jsonl", "new a");
    migrate_engine_session_dirs("/w/moved", "/w/taken");
    EXPECT_EQ(test::read_file(store("/w/taken") / "a.jsonl"), "new a");
    EXPECT_EQ(test::read_file(store("/w/taken") / "b.jsonl"), "old b");
    EXPECT_EQ(names_in(store("/w/moved")), std::vector<std::string>{"a.jsonl"});
}

TEST_F(SessionStore, LeavesEverythingAloneWhenThereIsNothingToMove) {
    test::write_file(store("/a/b.c") / "s.jsonl", "s");
    test::write_file(root_ / munge_session_dir("/plain/file"), "not a store");
    ::testing::internal::CaptureStderr();
    // Both munge to the same name.
    migrate_engine_session_dirs("/a/b.c", "/a/b/c");
    migrate_engine_session_dirs("/no/store", "/elsewhere");
    migrate_engine_session_dirs("/plain/file", "/elsewhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test::read_file(store("/a/b.c") / "s.jsonl"), "s");
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"-a-b-c", "-plain-file"}));
}

TEST_F(SessionStore, AFailedMoveIsOnlyReported) {
    test::write_file(store("/w/old") / "a.jsonl", "a");
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
    ::testing::internal::CaptureStderr();
    migrate_engine_session_dirs("/w/old", "/w/new");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    fs::permissions(root_, fs::perms::owner_all);
    EXPECT_EQ(printed, "agent: could not migrate engine sessions to \"" + store("/w/new").string() +
                           "\": Permission denied\n");
    EXPECT_EQ(test::read_file(store("/w/old") / "a.jsonl"), "a");
}

TEST(SkillLinks, RemovesLinksAndMarkedCopiesOnly) {
    const fs::path dir = test::temp_dir("places");
    const fs::path skill = dir / "source";
    test::write_file(skill / "SKILL.md", "s");
    fs::create_directory_symlink(skill, dir / "link");
    fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
    test::write_file(dir / "copy" / skills::EPHEMERAL_COPY_MARKER, "");
    test::write_file(dir / "copy" / "SKILL.md", "copy");
    test::write_file(dir / "real" / "SKILL.md", "real");
    fs::create_directories(dir / "marker-is-folder" / skills::EPHEMERAL_COPY_MARKER);
    test::write_file(dir / "file", "plain");
    for (const char* name : {"link", "dangling", "copy", "real", "marker-is-folder", "file", "absent"})
        skills::remove_skill_link(dir / name);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"file", "marker-is-folder", "real", "source"}));
    EXPECT_EQ(test::read_file(skill / "SKILL.md"), "s");
}

// A working folder that is a real repository, and two folders of skills.
class NativeSkills : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::temp_dir("native");
        work_ = root_ / "work";
        fs::create_directories(work_);
        ASSERT_EQ(test::run_git({"init", "-q", work_.string()}).first, 0);
        first_ = root_ / "first";
        second_ = root_ / "second";
        test::write_file(first_ / "review" / "SKILL.md", "first review");
        test::write_file(second_ / "review" / "SKILL.md", "second review");
        test::write_file(second_ / "notes" / "SKILL.md", "notes");
        // Not skills: no SKILL.md, or one that is a folder.
        test::write_file(second_ / "loose" / "README.md", "x");
        fs::create_directories(second_ / "hollow" / "SKILL.md");
    }
    fs::path skills_dir() const { return work_ / ".agents" / "skills"; }
    fs::path exclude() const { return work_ / ".git" / "info" / "exclude"; }

    fs::path root_, work_, first_, second_;
};

TEST_F(NativeSkills, LinksTheFirstSkillOfEachNameAndKeepsThemOutOfGit) {
    auto placed = materialize_codex_native_skills(work_, {first_, root_ / "missing", second_});
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->skills_dir(), skills_dir());
    EXPECT_EQ(names_in(skills_dir()), (std::vector<std::string>{"notes", "review"}));
    EXPECT_EQ(fs::read_symlink(skills_dir() / "review"), first_ / "review");
    EXPECT_EQ(fs::read_symlink(skills_dir() / "notes"), second_ / "notes");
    // git itself leaves the links out, and the line went in once however often sessions start.
    EXPECT_EQ(test::run_git({"-C", work_.string(), "status", "--porcelain", "--untracked-files=all"}).second,
              "");
    const std::string excluded = test::read_file(exclude());
    EXPECT_TRUE(excluded.ends_with("\n/.agents/skills/\n")) << excluded;
    {
        auto again = materialize_codex_native_skills(work_, {first_});
        ASSERT_TRUE(again);
    }
    EXPECT_EQ(test::read_file(exclude()), excluded);

    placed.reset();
    EXPECT_FALSE(exists_here(skills_dir()));
    EXPECT_TRUE(fs::is_directory(work_ / ".agents"));
    EXPECT_EQ(test::read_file(exclude()), excluded);
    EXPECT_EQ(test::read_file(first_ / "review" / "SKILL.md"), "first review");
}

TEST_F(NativeSkills, TheExcludeLineIsAddedOnlyWhenMissing) {
    const std::string line = "/.agents/skills/\n";
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"already there with spaces and a carriage return", "# x\n  /.agents/skills/  \r\nother\n",
         "# x\n  /.agents/skills/  \r\nother\n"},
        {"already there as the last line without a line feed", "/.agents/skills/", "/.agents/skills/"},
        {"no final line feed", "# x", "# x\n" + line},
        {"empty", "", "\n" + line},
        {"a similar line is not the line", "/.agents/skills\n", "/.agents/skills\n" + line},
        {"no exclude file: none is made", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.before) {
            test::write_file(exclude(), *c.before);
        } else {
            fs::remove(exclude());
        }
        auto placed = materialize_codex_native_skills(work_, {first_});
        ASSERT_TRUE(placed) << c.name;
        EXPECT_TRUE(fs::is_symlink(skills_dir() / "review")) << c.name;
        if (c.after) {
            EXPECT_EQ(test::read_file(exclude()), *c.after) << c.name;
        } else {
            EXPECT_FALSE(exists_here(exclude())) << c.name;
        }
    }
}

TEST_F(NativeSkills, WhatIsInTheWayDecidesPerSkill) {
    // A real folder stays as it is and that skill is not offered; a marked copy and a link an
    // earlier session left behind are replaced.
    test::write_file(skills_dir() / "review" / "mine.md", "the user's own");
    test::write_file(skills_dir() / "notes" / skills::EPHEMERAL_COPY_MARKER, "");
    {
        auto placed = materialize_codex_native_skills(work_, {first_, second_});
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->links(), std::vector<fs::path>{skills_dir() / "notes"});
        EXPECT_EQ(fs::read_symlink(skills_dir() / "notes"), second_ / "notes");
        EXPECT_EQ(test::read_file(skills_dir() / "review" / "mine.md"), "the user's own");
    }
    EXPECT_EQ(names_in(skills_dir()), std::vector<std::string>{"review"});

    fs::create_directory_symlink(root_ / "gone", skills_dir() / "notes");
    {
        auto placed = materialize_codex_native_skills(work_, {second_});
        ASSERT_TRUE(placed);
        EXPECT_EQ(fs::read_symlink(skills_dir() / "notes"), second_ / "notes");
    }
    // Nothing could be linked: none, and the folder stays only because it is not empty.
    EXPECT_FALSE(materialize_codex_native_skills(work_, {first_}));
    EXPECT_EQ(names_in(skills_dir()), std::vector<std::string>{"review"});
}

TEST_F(NativeSkills, NoSkillsMakeNoFolder) {
    EXPECT_FALSE(materialize_codex_native_skills(work_, {}));
    EXPECT_FALSE(materialize_codex_native_skills(work_, {second_ / "loose", root_ / "missing"}));
    EXPECT_FALSE(exists_here(work_ / ".agents"));
}

TEST_F(NativeSkills, ALinkSharedByTwoLiveSessionsGoesWithTheLast) {
    auto first = materialize_codex_native_skills(work_, {first_});
    auto second = materialize_codex_native_skills(work_, {first_, second_});
    ASSERT_TRUE(first && second);
    first.reset();
    EXPECT_EQ(names_in(skills_dir()), (std::vector<std::string>{"notes", "review"}));
    EXPECT_EQ(fs::read_symlink(skills_dir() / "review"), first_ / "review");

    // A moved session holds its links still; the moved-from one holds nothing.
    NativeCodexSkills moved = std::move(*second);
    second.reset();
    EXPECT_EQ(names_in(skills_dir()), (std::vector<std::string>{"notes", "review"}));
    moved = NativeCodexSkills(skills_dir(), {});
    EXPECT_FALSE(exists_here(skills_dir()));
}

}  // namespace launch_session_dirs_test
}  // namespace pelko::agent
