#include "collections/orphans.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/indexer.hpp"
#include "index/watcher.hpp"
#include "support/fake_cloud.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/git.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace orphans_test {

namespace fs = std::filesystem;

const std::string SCHEMA =
    "name: People\nfields:\n  - name: Name\n    type: string\n  - name: Status\n    type: select\n"
    "    options:\n      - value: Open\n";

// A project holding the collection "people", committed and indexed as the write path leaves it,
// on a machine that is signed out (its private home keeps the session stores away from the
// desktop's), so the oldest user row authors the commits.
class Orphans : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("orphans"));
        fs::path base = test::temp_dir("orphans");
        std::string workspace_id =
            db::Lease(pool.acquire())
                ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                       {db::param(base.string())})
                .text(0, 0);
        workspace = workspace::get_workspace(pool, workspace_id);
        project = workspace::ensure_project(pool, workspace_id, "P", "p");
        root = workspace::project_root(workspace, project);
        author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    }

    std::string read(const std::string& rel_path) {
        std::ifstream in(root / rel_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    void put(const std::string& rel_path, std::string_view bytes) {
        fs::create_directories((root / rel_path).parent_path());
        std::ofstream(root / rel_path, std::ios::binary | std::ios::trunc) << bytes;
        std::string commit;
        {
            git::Repository repo = git::open(root);
            commit = watcher::commit_path(*repo, rel_path, {author.name, author.email});
        }
        watcher::index_file_at(pool, project, root, rel_path, bytes, commit);
    }

    std::vector<std::string> log() {
        auto [status, out] = test::run_git({"-C", root.string(), "log", "--format=%s"});
        EXPECT_EQ(status, 0);
        std::vector<std::string> subjects;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) subjects.push_back(line);
        return subjects;
    }

    std::string prop_data(const std::string& doc_id) {
        return db::Lease(pool.acquire())
            ->exec(R"(select prop_data::text from pages where project_id = $1 and doc_id = $2)",
                   {db::param(project.id), db::param(doc_id)})
            .text(0, 0);
    }

    test::CloudWorld world;
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path root;
    identity::User author;
};

TEST_F(Orphans, RenamedFieldIsStrippedFromTheMembersThatHoldIt) {
    put("people/_collection.yaml", SCHEMA);
    put("people/records/ada.md",
        "---\nName: Ada\nStatus: Open\narchived: true\ncreated: 2024-01-01\nicon: star\nid: 01ADA\ntitle: "
        "Ada\n"
        "---\n\nFirst line.\n\nSecond line.\n\n\n");
    put("people/records/bob.md", "---\nName: Bob\nid: 01BOB\n---\n\nBob's body\n");
    put("people/records/cy.md", "---\nid: 01CY\ntitle: Cy\nStatus: Open\n");
    // The field is renamed by an edit of the schema file itself, so the records' values under
    // the old name no longer belong to any field.
    std::string schema = SCHEMA;
    schema.replace(schema.find("Status"), 6, "State");
    put("people/_collection.yaml", schema);
    std::vector<std::string> before = log();

    collections::reconcile_orphans(pool, project.id, "people");

    std::vector<std::string> after = log();
    ASSERT_EQ(after.size(), before.size() + 1) << "only the record holding an orphan is written";
    EXPECT_EQ(after[0], "pelko: update people/records/ada.md");
    EXPECT_EQ(read("people/records/ada.md"),
              "---\nName: Ada\narchived: true\nicon: star\nid: 01ADA\ntitle: Ada\n---\n\n"
              "First line.\n\nSecond line.\n");
    EXPECT_EQ(prop_data("01ADA"), R"({"Name": "Ada"})");
    EXPECT_EQ(read("people/records/bob.md"), "---\nName: Bob\nid: 01BOB\n---\n\nBob's body\n");
    // A file without a closed front matter is no member and stays as it is.
    EXPECT_EQ(read("people/records/cy.md"), "---\nid: 01CY\ntitle: Cy\nStatus: Open\n");

    // A second pass finds nothing left to strip.
    collections::reconcile_orphans(pool, project.id, "people");
    EXPECT_EQ(log().size(), after.size());
}

// A record replaced by a link since it was indexed is still a member; stripping its orphans
// would read the link's target and commit it as a file of the project.
TEST_F(Orphans, RecordThatBecameASymbolicLinkIsNotRewritten) {
    put("people/_collection.yaml", SCHEMA);
    const std::string record = "---\nName: Ada\nStatus: Open\nid: 01ADA\n---\n\nBody\n";
    put("people/records/ada.md", record);
    const fs::path outside = test::temp_dir("outside");
    const std::string foreign = "---\nName: Ada\nStatus: Open\nid: 01ADA\n---\n\nPrivate text\n";
    std::ofstream(outside / "ada.md", std::ios::binary) << foreign;
    fs::remove(root / "people/records/ada.md");
    fs::create_symlink(outside / "ada.md", root / "people/records/ada.md");
    std::string schema = SCHEMA;
    schema.replace(schema.find("Status"), 6, "State");
    put("people/_collection.yaml", schema);
    std::size_t commits = log().size();

    collections::reconcile_orphans(pool, project.id, "people");

    EXPECT_EQ(log().size(), commits);
    EXPECT_TRUE(fs::is_symlink(root / "people/records/ada.md"));
    std::ifstream in(outside / "ada.md", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), foreign);
    auto [status, out] = test::run_git({"-C", root.string(), "show", "HEAD:people/records/ada.md"});
    EXPECT_EQ(out, record);
}

TEST_F(Orphans, SchemaWithoutNamedFieldsOrNoCollectionStripsNothing) {
    put("people/_collection.yaml", SCHEMA);
    put("people/records/ada.md", "---\nName: Ada\nStatus: Open\nid: 01ADA\n---\n\nBody\n");
    for (const char* schema :
         {"name: People\nfields: []\n", "name: People\n", "name: People\nfields:\n  - type: string\n"}) {
        SCOPED_TRACE(schema);
        put("people/_collection.yaml", schema);
        std::size_t commits = log().size();

        collections::reconcile_orphans(pool, project.id, "people");
        collections::reconcile_orphans(pool, project.id, "nowhere");

        EXPECT_EQ(log().size(), commits);
        EXPECT_EQ(read("people/records/ada.md"), "---\nName: Ada\nStatus: Open\nid: 01ADA\n---\n\nBody\n");
    }
}

// The index holds a schema without Status, but the descriptor on disk names it again: an edit
// that failed put it back, or its author is still at work. The commit of that descriptor brings
// its own repair; until then the records' values stay, and once it is in nothing is stripped.
TEST_F(Orphans, DescriptorOnDiskThatDiffersFromTheIndexStripsNothing) {
    put("people/_collection.yaml", SCHEMA);
    const std::string ada = "---\nName: Ada\nStatus: Open\nid: 01ADA\n---\n\nBody\n";
    put("people/records/ada.md", ada);
    std::string renamed = SCHEMA;
    renamed.replace(renamed.find("Status"), 6, "State");
    put("people/_collection.yaml", renamed);
    const std::size_t commits = log().size();
    for (const std::optional<std::string>& on_disk :
         {std::optional<std::string>(SCHEMA), std::optional<std::string>()}) {
        SCOPED_TRACE(on_disk.value_or("no descriptor"));
        if (on_disk) {
            std::ofstream(root / "people/_collection.yaml", std::ios::binary | std::ios::trunc) << *on_disk;
        } else {
            fs::remove(root / "people/_collection.yaml");
        }
        collections::reconcile_orphans(pool, project.id, "people");
        EXPECT_EQ(read("people/records/ada.md"), ada);
        EXPECT_EQ(log().size(), commits);
    }

    put("people/_collection.yaml", SCHEMA);
    collections::reconcile_orphans(pool, project.id, "people");
    EXPECT_EQ(read("people/records/ada.md"), ada);
}

}  // namespace orphans_test
}  // namespace pelko
