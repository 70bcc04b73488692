/*
 * Checks that a restricted read scope normalises its folder and extra roots, resolves links, drops
 * duplicates and sorts the result.
 */
#include "tools/read_scope.hpp"

#include <gtest/gtest.h>

#include "support/pg.hpp"

namespace pelko::read_scope {
namespace {

TEST(ReadScope, RestrictedScopesHoldTheirFolderOnceInPathOrder) {
    const std::filesystem::path base = std::filesystem::canonical(test::temp_dir("scope"));
    std::filesystem::create_directories(base / "p" / "real");
    std::filesystem::create_symlink(base / "p" / "real", base / "link");

    // The first path comes down to p, which is also an extra root and is kept once. link becomes
    // p/real, listed although it lies inside p, and a/new/../b becomes a/b although neither
    // exists.
    const ReadScope scope = ReadScope::restricted_to(
        base / "p" / "." / "x" / "..", {base / "link", base / "p", base / "a" / "new" / ".." / "b"});
    EXPECT_TRUE(scope.restricted);
    EXPECT_EQ(scope.cwd, base / "p");
    EXPECT_EQ(scope.roots,
              (std::vector<std::filesystem::path>{base / "a" / "b", base / "p", base / "p" / "real"}));
    EXPECT_EQ(normalize(base / "link" / "later.txt"), base / "p" / "real" / "later.txt");
    EXPECT_EQ(normalize("/nowhere/../nowhere2/x"), "/nowhere2/x");
}

}  // namespace
}  // namespace pelko::read_scope
