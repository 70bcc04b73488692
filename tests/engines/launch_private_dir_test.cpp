#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/private_dir.hpp"

namespace pelko::private_dir {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Sets the file-creation mask for the scope's life.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(PrivateDir, UsesTheRuntimeFolderOnlyWhenItIsThisUsersOwn) {
    const fs::path root = test::temp_dir("rundir");
    const fs::path own = root / "own";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    const fs::path open_to_others = root / "open";
    fs::create_directories(open_to_others);
    fs::permissions(open_to_others, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory_symlink(own, root / "link");

    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        bool uses_runtime;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"relative", "own", false},
        {"missing", (root / "missing").string(), false},
        {"open to others", open_to_others.string(), false},
        {"a link to a private folder", (root / "link").string(), false},
        {"this user's private folder", own.string(), true},
    };
    int number = 0;
    for (const auto& c : cases) {
        const fs::path fallback = root / ("data" + std::to_string(number++)) / "run";
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
        const fs::path dir = runtime_dir(fallback);
        EXPECT_EQ(dir, c.uses_runtime ? own / "ai.pelko.desktop" : fallback) << c.name;
        EXPECT_EQ(mode_of(dir), 0700u) << c.name;
        // Checked again, not made again, on the next call.
        EXPECT_EQ(runtime_dir(fallback), dir) << c.name;
    }
}

TEST(PrivateDir, IsMadePrivateWhateverTheMaskAndRefusedWhenItIsNot) {
    const fs::path root = test::temp_dir("rundir");
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    {
        ScopedUmask mask(0277);
        EXPECT_EQ(mode_of(runtime_dir(root / "masked")), 0700u);
    }

    fs::create_directories(root / "wide");
    fs::permissions(root / "wide", fs::perms::owner_all | fs::perms::group_all);
    fs::create_directories(root / "target");
    fs::permissions(root / "target", fs::perms::owner_all);
    fs::create_directory_symlink(root / "target", root / "linked");
    test::write_file(root / "file", "x");
    for (const char* name : {"wide", "linked", "file"}) {
        EXPECT_THROW(runtime_dir(root / name), Error) << name;
    }
    EXPECT_EQ(mode_of(root / "wide"), 0770u);
}

TEST(PrivateDir, WritesNewFilesOnlyAndOwnerOnly) {
    const fs::path dir = test::temp_dir("exclusive");
    {
        ScopedUmask mask(0277);
        write_exclusive(dir / "new.json", "{\"token\":\"t\"}");
    }
    EXPECT_EQ(test::read_file(dir / "new.json"), "{\"token\":\"t\"}");
    EXPECT_EQ(mode_of(dir / "new.json"), 0600u);

    // A file already there stays as it was.
    test::write_file(dir / "old.json", "old");
    EXPECT_THROW(write_exclusive(dir / "old.json", "new"), Error);
    EXPECT_EQ(test::read_file(dir / "old.json"), "old");

    // A link is never followed, dangling or not.
    test::write_file(dir / "elsewhere", "kept");
    fs::create_symlink(dir / "elsewhere", dir / "link.json");
    fs::create_symlink(dir / "nowhere", dir / "dangling.json");
    EXPECT_THROW(write_exclusive(dir / "link.json", "new"), Error);
    EXPECT_THROW(write_exclusive(dir / "dangling.json", "new"), Error);
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "kept");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    EXPECT_THROW(write_exclusive(dir / "no-such-folder" / "file", "x"), Error);
}

TEST(PrivateDir, ClearingTakesOnlyWhatSessionsLeft) {
    const fs::path dir = test::temp_dir("stale");
    const fs::path skill = test::temp_dir("skill");
    test::write_file(skill / "review" / "SKILL.md", "skill");
    for (const char* name : {"tavlin-mcp-t1.json", "tavlin-settings-t1.json", "tavlin-hook-t1.header"})
        test::write_file(dir / name, "secret");
    fs::create_directories(dir / "tavlin-skills-t1" / "skills");
    fs::create_directory_symlink(skill / "review", dir / "tavlin-skills-t1" / "skills" / "review");
    test::write_file(dir / "pelko-agent-scratch" / "notes.md", "kept");
    test::write_file(dir / "tavlin-other", "kept");
    fs::create_directories(dir / "tavlin-mcp-folder");

    clear_stale(dir);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pelko-agent-scratch", "tavlin-mcp-folder", "tavlin-other"}));
    EXPECT_EQ(test::read_file(dir / "pelko-agent-scratch" / "notes.md"), "kept");
    EXPECT_EQ(test::read_file(skill / "review" / "SKILL.md"), "skill");

    clear_stale(dir / "missing");
}

}  // namespace
}  // namespace pelko::private_dir
