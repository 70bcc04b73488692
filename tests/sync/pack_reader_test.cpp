#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "sync/sync_internal.hpp"
#include "util/git.hpp"

namespace pelko::sync::detail {
namespace {

namespace fs = std::filesystem;

std::string git_in(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string()});
    auto [status, out] = test::run_git(args);
    EXPECT_EQ(status, 0) << "git " << args[2];
    return out;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A note revised a few lines at a time over thirty commits, each version closest to the one
// before it, in folders whose trees change with it: git's repack stores the versions as long
// chains of deltas.
//
// Which versions repack compares follows the order its walk meets them in, and so the path that
// names each one; that walk orders commits by date. Commits made over several seconds, as on a
// busy machine, gave chains of 11 where commits made within one second gave 23 to 27, so every
// commit here has the same date and the same repository comes out each run.
fs::path edited_history() {
    const fs::path root = test::temp_dir("pack-reader") / "repo";
    const test::ScopedEnv author_date("GIT_AUTHOR_DATE", "@1700000000 +0000");
    const test::ScopedEnv committer_date("GIT_COMMITTER_DATE", "@1700000000 +0000");
    EXPECT_EQ(test::run_git({"init", "-q", root.string()}).first, 0);
    for (int edit = 0; edit < 30; ++edit) {
        std::string text;
        for (int line = 0; line < 200; ++line) {
            text += "line " + std::to_string(line) + " of the note, " +
                    (line < 6 * edit ? "revised at last" : "a first draft") + "\n";
        }
        write(root / "notes" / ("deep" + std::to_string(edit % 3)) / "a.md", text);
        write(root / "notes" / "b.md", text);
        git_in(root, {"add", "-A"});
        git_in(root, {"-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "edit"});
    }
    return root;
}

TEST(LocalPacks, EveryPackedObjectIsRebuiltFromItsChainOfDeltasWhicheverWayItsBaseIsNamed) {
    struct Case {
        const char* name;
        const char* by_offset;
    };
    const Case cases[] = {{"bases named by their offset", "true"}, {"bases named by their id", "false"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = edited_history();
        // One thread compares the objects in one order; several split the list between them
        // as they keep up, which a loaded machine changes.
        git_in(root, {"-c", std::string("repack.useDeltaBaseOffset=") + c.by_offset, "-c", "pack.threads=1",
                      "repack", "-adfq", "--depth=50", "--window=50"});
        const fs::path pack_folder = root / ".git" / "objects" / "pack";
        std::string chains;
        for (const fs::directory_entry& entry : fs::directory_iterator(pack_folder)) {
            if (entry.path().extension() == ".idx")
                chains += git_in(root, {"verify-pack", "-v", entry.path().string()});
        }
        ASSERT_NE(chains.find("chain length = 10"), std::string::npos) << "the fixture made no chains";

        // The database beside the packs holds nothing, so each object can only come from them.
        const fs::path empty = test::temp_dir("pack-reader") / "empty";
        ASSERT_EQ(test::run_git({"init", "-q", empty.string()}).first, 0);
        git::Repository repo = git::open(empty);
        LocalPacks packs(pack_folder, repo.get());
        std::istringstream listed(
            git_in(root, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"}));
        int read = 0;
        for (std::string id, type; listed >> id >> type; ++read) {
            git_oid oid;
            ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
            LocalPacks::Object object;
            ASSERT_EQ(packs.read(oid, object), 0) << id << ": " << git::last_error_message();
            EXPECT_EQ(git_object_type2string(object.type), type) << id;
            git_oid hashed;
            ASSERT_EQ(git_odb_hash(&hashed, object.data->data(), object.data->size(), object.type), 0);
            EXPECT_TRUE(git_oid_equal(&hashed, &oid)) << id << " was rebuilt wrong";
        }
        EXPECT_GE(read, 30 * 3);

        git_oid missing;
        ASSERT_EQ(git_oid_fromstr(&missing, "0123456789abcdef0123456789abcdef01234567"), 0);
        LocalPacks::Object none;
        EXPECT_EQ(packs.read(missing, none), GIT_ENOTFOUND);
    }
}

}  // namespace
}  // namespace pelko::sync::detail
