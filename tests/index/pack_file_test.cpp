#include "index/pack_file.hpp"

#include <git2/sys/mempack.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/git.hpp"
#include "workspace/repo.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    auto [status, out] = test::run_git(args);
    EXPECT_EQ(status, 0) << args.back();
    return out;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

git_oid write_object(git_odb& odb, const std::string& data, git_object_t type) {
    git_oid id;
    git::check(git_odb_write(&id, &odb, data.data(), data.size(), type));
    return id;
}

// A new repository with its object database open, and the folder its packs go to.
struct Store {
    fs::path dir;
    git::Repository repo;
    git::Handle<git_odb, git_odb_free> odb;
    fs::path packs;

    explicit Store(const std::string& name) : dir(test::temp_dir(name)) {
        workspace::ensure_git_repo(dir);
        repo = git::open(dir);
        git_odb* raw = nullptr;
        git::check(git_repository_odb(&raw, repo.get()));
        odb.reset(raw);
        packs = dir / ".git" / "objects" / "pack";
        fs::create_directories(packs);
    }

    git::Handle<git_treebuilder, git_treebuilder_free> tree_builder() {
        git_treebuilder* raw = nullptr;
        git::check(git_treebuilder_new(&raw, repo.get(), nullptr));
        return git::Handle<git_treebuilder, git_treebuilder_free>(raw);
    }

    // Whether git's own index of the pack `name` is byte for byte the one written beside it.
    void expect_indexed_alike(const std::string& name) {
        const fs::path again = test::temp_dir("pack_again") / "again.idx";
        git_ok(dir, {"index-pack", "-o", again.string(), (packs / (name + ".pack")).string()});
        EXPECT_EQ(bytes_of(again), bytes_of(packs / (name + ".idx")));
    }
};

// A pack of every kind of object the commit path writes (an empty blob, one whose size takes
// several header bytes, one larger than the compressor's buffer, a tree, a commit and one whose
// bytes, stored uncompressed, take more than one block), with one id named twice, from objects on
// disk or held in memory: git reads every object back unchanged from it alone, and its own index
// of the pack is byte for byte the one written beside it.
TEST(PackFile, GitReadsEveryObjectAndIndexesThePackAsWritten) {
    for (const bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "held in memory" : "on disk");
        Store source("pack_source");
        git_odb_backend* memory = nullptr;
        if (in_memory) {
            git::check(git_mempack_new(&memory));
            // Above the backends on disk, so every object goes to memory; the database owns it.
            git::check(git_odb_add_backend(source.odb.get(), memory, 1000));
        }

        std::mt19937 random(54);
        std::string noise(300 * 1024, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        std::vector<git_oid> ids;
        for (const std::string& data : {std::string(), std::string("small"), std::string(5000, 'x'), noise})
            ids.push_back(write_object(*source.odb, data, GIT_OBJECT_BLOB));
        auto builder = source.tree_builder();
        git::check(git_treebuilder_insert(nullptr, builder.get(), "noise.bin", &ids[3], GIT_FILEMODE_BLOB));
        git::check(git_treebuilder_insert(nullptr, builder.get(), "x.md", &ids[2], GIT_FILEMODE_BLOB));
        git_oid tree;
        git::check(git_treebuilder_write(&tree, builder.get()));
        ids.push_back(tree);
        for (const std::string& message : {std::string("m"), std::string(70'000, 'm')}) {
            ids.push_back(
                write_object(*source.odb,
                             "tree " + git::to_hex(tree) +
                                 "\nauthor A <a@example.com> 1 +0000\ncommitter A <a@example.com> 1 "
                                 "+0000\n\n" +
                                 message + "\n",
                             GIT_OBJECT_COMMIT));
        }
        ids.push_back(ids[1]);
        if (in_memory) {
            EXPECT_NE(test::run_git({"-C", source.dir.string(), "cat-file", "-e", git::to_hex(tree)}).first,
                      0);
        }

        Store target("pack_target");
        const fs::path& folder = target.packs;
        const std::string name = watcher::write_pack_file(*source.odb, ids, folder, memory);
        EXPECT_EQ(name.size(), 45u);
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{name + ".idx", name + ".pack"}))
            << "no temporary file is left";

        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const std::string hex = git::to_hex(ids[i]);
            SCOPED_TRACE(hex);
            git_odb_object* raw = nullptr;
            git::check(git_odb_read(&raw, source.odb.get(), &ids[i]));
            git::Handle<git_odb_object, git_odb_object_free> object(raw);
            const std::string type = git_object_type2string(git_odb_object_type(raw));
            EXPECT_EQ(
                git_ok(target.dir, {"cat-file", type, hex}),
                std::string(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)));
        }
        std::istringstream verified(
            git_ok(target.dir, {"verify-pack", "-v", (folder / (name + ".idx")).string()}));
        int objects = 0;
        for (std::string line; std::getline(verified, line);) {
            if (line.size() > 40 && line[40] == ' ') ++objects;
        }
        EXPECT_EQ(objects, 7) << "each object once";

        target.expect_indexed_alike(name);
        git_ok(target.dir, {"fsck", "--strict", "--no-dangling"});
    }
}

// Sixty versions of a tree, each with one entry more than the one before, as a run writes them:
// all but the first few go in as deltas, no chain of deltas is longer than git's own depth, and
// git and libgit2 read each version back unchanged.
TEST(PackFile, TreesOfOneFolderGoInAsShortChainsOfDeltas) {
    Store source("pack_trees");
    auto builder = source.tree_builder();
    std::vector<git_oid> ids;
    for (int i = 0; i < 60; ++i) {
        const git_oid blob = write_object(*source.odb, "note " + std::to_string(i), GIT_OBJECT_BLOB);
        git::check(git_treebuilder_insert(nullptr, builder.get(),
                                          ("n" + std::to_string(1000 + i) + ".md").c_str(), &blob,
                                          GIT_FILEMODE_BLOB));
        git_oid tree;
        git::check(git_treebuilder_write(&tree, builder.get()));
        ids.push_back(tree);
    }

    Store target("pack_trees_target");
    const std::string name = watcher::write_pack_file(*source.odb, ids, target.packs);
    // The trees name blobs the target lacks; only the trees themselves are read.
    for (const git_oid& id : ids) {
        const std::string hex = git::to_hex(id);
        EXPECT_EQ(git_ok(target.dir, {"cat-file", "tree", hex}),
                  git_ok(source.dir, {"cat-file", "tree", hex}))
            << hex;
    }
    git::Repository reader = git::open(target.dir);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        git_tree* raw_tree = nullptr;
        ASSERT_EQ(git_tree_lookup(&raw_tree, reader.get(), &ids[i]), 0) << git::last_error_message();
        git::Tree tree(raw_tree);
        EXPECT_EQ(git_tree_entrycount(tree.get()), i + 1);
    }
    std::istringstream verified(
        git_ok(target.dir, {"verify-pack", "-v", (target.packs / (name + ".idx")).string()}));
    int whole = 0;
    int deltas = 0;
    int longest = 0;
    for (std::string line; std::getline(verified, line);) {
        std::istringstream fields(line);
        std::string id, type, size, packed, offset, depth;
        if (line.size() > 40 && line[40] == ' ' && fields >> id >> type >> size >> packed >> offset) {
            if (fields >> depth) {
                ++deltas;
                longest = std::max(longest, std::stoi(depth));
            } else {
                ++whole;
            }
        }
    }
    EXPECT_EQ(whole + deltas, 60);
    EXPECT_LE(whole, 5) << "only the smallest trees, which a delta would hardly shorten, go in whole";
    EXPECT_EQ(longest, 50);
    target.expect_indexed_alike(name);
}

// Trees that change where a delta is hardest to get right: at their first entry, at their last,
// in the middle of one larger than a copy's 64 KiB, losing an entry, and down to the empty tree
// (a delta with nothing to copy or insert). git checks the pack whole and reads each tree back
// unchanged, and so does libgit2.
TEST(PackFile, TreesChangedAtEitherEndOrEmptiedAreReadBackAlike) {
    Store source("pack_tree_edges");
    const git_oid blob = write_object(*source.odb, "x", GIT_OBJECT_BLOB);
    const git_oid other = write_object(*source.odb, "y", GIT_OBJECT_BLOB);
    auto builder = source.tree_builder();
    const auto insert = [&](const std::string& name, const git_oid& id) {
        git::check(git_treebuilder_insert(nullptr, builder.get(), name.c_str(), &id, GIT_FILEMODE_BLOB));
    };
    const auto version = [&] {
        git_oid tree;
        git::check(git_treebuilder_write(&tree, builder.get()));
        return tree;
    };
    std::vector<git_oid> ids;
    for (int i = 0; i < 3000; ++i) insert("n" + std::to_string(10000 + i) + ".md", blob);
    ids.push_back(version());
    insert("n11500.md", other);  // the middle
    ids.push_back(version());
    insert("n10000.md", other);  // the first
    ids.push_back(version());
    insert("n12999.md", other);  // the last
    ids.push_back(version());
    git::check(git_treebuilder_remove(builder.get(), "n11000.md"));
    ids.push_back(version());
    git::check(git_treebuilder_clear(builder.get()));
    insert("only.md", blob);
    ids.push_back(version());
    git::check(git_treebuilder_clear(builder.get()));
    ids.push_back(version());

    Store target("pack_tree_edges_target");
    // The blobs too, so that git's check of the whole repository finds every object named.
    std::vector<git_oid> all = ids;
    all.push_back(blob);
    all.push_back(other);
    const std::string name = watcher::write_pack_file(*source.odb, all, target.packs);
    git_ok(target.dir, {"verify-pack", (target.packs / (name + ".idx")).string()});
    git_ok(target.dir, {"fsck", "--full", "--strict", "--no-dangling"});
    git::Repository reader = git::open(target.dir);
    for (const git_oid& id : ids) {
        const std::string hex = git::to_hex(id);
        EXPECT_EQ(git_ok(target.dir, {"cat-file", "tree", hex}),
                  git_ok(source.dir, {"cat-file", "tree", hex}))
            << hex;
        git_odb* odb = nullptr;
        git::check(git_repository_odb(&odb, reader.get()));
        git_odb_object* raw = nullptr;
        EXPECT_EQ(git_odb_read(&raw, odb, &id), 0) << git::last_error_message();
        if (raw != nullptr) {
            git_oid again;
            git::check(
                git_odb_hash(&again, git_odb_object_data(raw), git_odb_object_size(raw), GIT_OBJECT_TREE));
            EXPECT_TRUE(git_oid_equal(&again, &id)) << hex;
        }
        git_odb_object_free(raw);
        git_odb_free(odb);
    }
    target.expect_indexed_alike(name);
}

}  // namespace
}  // namespace pelko
