#include "util/disk_space.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// The file systems the tests run on have room, so only the words of a failure make it a full disk
// here; a really full one is the saves' test in tests/wiki.
TEST(DiskSpace, AFailureIsNamedAFullDiskByTheSystemsWordsWithTheFolderAndStep) {
    const fs::path folder = test::temp_dir("disk-space");
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool full;
    };
    const std::vector<Case> cases{
        {"the system's words beneath", [] { throw Error("write a.md", {std::strerror(ENOSPC)}); }, true},
        {"a quota",
         [] {
             throw Error("commit a.md", {"could not write", std::strerror(EDQUOT)});
         },
         true},
        {"a foreign exception", [] { throw std::runtime_error(std::strerror(ENOSPC)); }, true},
        {"another failure", [] { throw Error("object not found - failed to find pack entry"); }, false},
        {"a refusal", [] { throw Error("invalid title"); }, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        try {
            disk_space::naming_full_disk(folder, "save a.md", test.fail);
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& e) {
            if (!test.full) {
                EXPECT_EQ(e.message().find(disk_space::FULL_DISK), std::string::npos) << e.message();
                continue;
            }
            EXPECT_EQ(e.message(), "the disk holding " + folder.string() + " is full (save a.md)");
            EXPECT_EQ(e.origin(), Error::Origin::Io);
            // The failure's own words stay beneath, for the log.
            const std::string chain = e.full();
            EXPECT_TRUE(chain.find(std::strerror(ENOSPC)) != std::string::npos ||
                        chain.find(std::strerror(EDQUOT)) != std::string::npos)
                << chain;
        } catch (const std::exception& e) {
            EXPECT_FALSE(test.full) << e.what();
        }
    }
}

TEST(DiskSpace, AnErrorThatNamesTheFullDiskAlreadyPassesUnchanged) {
    const fs::path folder = test::temp_dir("disk-space");
    const Error inner("the disk holding /data/notes is full (write a.md)", {std::strerror(ENOSPC)});
    const std::optional<Error> outer =
        disk_space::full_disk_error(inner, folder / "not" / "there", "commit a.md");
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->chain(), inner.chain());
    // A folder not made yet is asked about through the one above it.
    EXPECT_FALSE(disk_space::is_low(folder / "not" / "there"));
}

TEST(KeptFile, TheFileReplacedGoesBackByItsLinkAndTheLinkGoesWithTheObject) {
    const fs::path folder = test::temp_dir("kept-file");
    const fs::path file = folder / "a.md";
    test::write_file(file, "before");
    struct ::stat original {};
    ASSERT_EQ(::lstat(file.c_str(), &original), 0);
    {
        atomic_file::KeptFile kept(file);
        ASSERT_TRUE(kept.kept());
        atomic_file::replace_contents(file, "after");
        ASSERT_TRUE(kept.put_back(file));
        EXPECT_FALSE(kept.put_back(file));
    }
    struct ::stat now {};
    ASSERT_EQ(::lstat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, original.st_ino);
    EXPECT_EQ(test::read_file(file), "before");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    {
        atomic_file::KeptFile kept(file);
        atomic_file::replace_contents(file, "after");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        ASSERT_EQ(names.size(), 2u);
        for (const std::string& name : names) {
            if (name != "a.md") {
                EXPECT_TRUE(atomic_file::is_temporary_name(name)) << name;
                EXPECT_FALSE(atomic_file::is_stale_temporary(folder / name)) << "kept by this process";
            }
        }
    }
    EXPECT_EQ(test::read_file(file), "after");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_FALSE(atomic_file::KeptFile(folder / "missing.md").kept());

    // A kept link that a kill left behind may share its file with the path, which others go on
    // writing: a later run takes it away whatever its time.
    const fs::path left = folder / ".a.md.pelko-Ab12Cd";
    fs::create_hard_link(file, left);
    EXPECT_TRUE(atomic_file::is_stale_temporary(left));
}

}  // namespace
}  // namespace pelko
