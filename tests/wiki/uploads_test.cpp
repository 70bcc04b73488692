/*
 * Checks the three ways a file reaches a project: plain uploads named after their sender's file
 * name, assets named purely by content, and the lookup from an absolute path back to the project
 * that holds it. The tests run on a real folder, repository and database from the fixture.
 * Expected names are computed from the same hash as the stored ones, so a change in the naming
 * rule shows up as a different path.
 */
#include "wiki/uploads.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.hpp"
#include "wiki/docs.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

using Uploads = test::WikiProject;

TEST_F(Uploads, NamesLimitsAndCollisions) {
    const std::string bytes = "hello";
    // The first six hex digits of the content hash, which for "hello" are 2cf24d, so "Report.PDF"
    // must land in uploads/Report-2cf24d.pdf.
    const std::string six = sha256_hex(bytes).substr(0, 6);
    // Only the text after the last dot is the extension, and it is lower-cased. A leading dot
    // belongs to the stem, a final dot is dropped, and a name with nothing usable left becomes
    // "attachment".
    const struct {
        const char* name;
        std::string stored;
    } names[] = {
        {"Report.PDF", "uploads/Report-" + six + ".pdf"},
        {"a.b.txt", "uploads/a.b-" + six + ".txt"},
        {"ends.", "uploads/ends-" + six},
        {".hidden", "uploads/.hidden-" + six},
        {"my file (1).png", "uploads/my_file__1_-" + six + ".png"},
        {"dir/süß 日本.md", "uploads/süß_日本-" + six + ".md"},
        {"", "uploads/attachment-" + six},
        {"..", "uploads/attachment-" + six},
        {"!!!", "uploads/attachment-" + six},
    };
    for (const auto& c : names) EXPECT_EQ(write_upload_at(root, bytes, c.name), c.stored) << c.name;

    const std::string other = "other bytes";
    EXPECT_EQ(write_upload_at(root, other, "Report.PDF"),
              "uploads/Report-" + sha256_hex(other).substr(0, 6) + ".pdf");
    // The same name taken by other bytes at 6 digits, then at 12.
    test::write_file(root / ("uploads/clash-" + six + ".txt"), "x");
    // The six-digit name holds "x" and not "hello", so the name grows to twelve digits and the
    // file already there is kept.
    EXPECT_EQ(write_upload_at(root, bytes, "clash.txt"),
              "uploads/clash-" + sha256_hex(bytes).substr(0, 12) + ".txt");
    // With both lengths taken by other bytes there is no third try: the call must fail.
    test::write_file(root / ("uploads/clash-" + sha256_hex(bytes).substr(0, 12) + ".txt"), "y");
    EXPECT_EQ(test::error_message([&] { write_upload_at(root, bytes, "clash.txt"); }),
              "upload name collision for clash.txt");

    EXPECT_EQ(test::error_message([&] { write_upload_at(root, "", "a.txt"); }), "empty file");
    // The limit is inclusive. Only the 12 characters up to the hyphen are compared, which leaves
    // the digits out.
    EXPECT_EQ(write_upload_at(root, std::string(MAX_UPLOAD_BYTES, 'a'), "big.bin").substr(0, 12),
              "uploads/big-");
    EXPECT_EQ(test::error_message(
                  [&] { write_upload_at(root, std::string(MAX_UPLOAD_BYTES + 1, 'a'), "big.bin"); }),
              "file too large (26214401 bytes; max 26214400)");
}

TEST_F(Uploads, AssetsAreStoredByContentCommittedAndNeverRewritten) {
    const std::string bytes = "\x89PNG data";
    const std::string rel = "attachments/" + sha256_hex(bytes) + ".png";
    // Spaces, leading dots and upper case are cleaned from the extension before it is used, so
    // this call and the one with "png" give the same path.
    EXPECT_EQ(write_asset(pool, project.id, bytes, "  ..PNG "), rel);
    EXPECT_EQ(log().front(), "pelko: update " + rel);
    EXPECT_EQ(read(rel), bytes);
    EXPECT_EQ(write_asset(pool, project.id, bytes, "png"), rel);

    // The empty ".MD" case fixes the order of the checks: the type is refused before the size is
    // looked at. The message shows the cleaned extension.
    const struct {
        const char* ext;
        std::string bytes;
        const char* message;
    } refused[] = {
        {"svg", "x", "unsupported file type: .svg"},
        {".MD", "", "unsupported file type: .md"},
        {"pdf", "", "empty file"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(test::error_message([&] { write_asset(pool, project.id, c.bytes, c.ext); }), c.message)
            << c.ext;

    MaterializedUpload upload = materialize_upload_for_project(pool, project.id, "note", "a note.txt");
    EXPECT_EQ(upload.rel_path, upload.home_rel_path);
    EXPECT_EQ(upload.abs_path, root / upload.rel_path);
    EXPECT_EQ(log().front(), "pelko: update " + upload.rel_path);
}

TEST_F(Uploads, LocateFindsTheDeepestProjectFolder) {
    workspace::Project nested = workspace::ensure_project(pool, workspace.id, "Nested", "nested");
    const fs::path inner = root / "inner";
    // Puts the second project's root inside the first one's, so inner/c.md lies under both and the
    // longer root has to win.
    query("update projects set root_path = $2, mode = 'referenced' where id = $1",
          {db::param(nested.id), db::param(inner.string())});
    // The root itself names no file in the project, and relative or outside paths belong to none,
    // so these find nothing.
    const struct {
        fs::path path;
        std::optional<std::string> project;
        std::string rel;
    } cases[] = {
        {root / "a/b.md", project.id, "a/b.md"},
        {inner / "c.md", nested.id, "c.md"},
        {root, std::nullopt, ""},
        {"relative/x.md", std::nullopt, ""},
        {"/elsewhere/x.md", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::optional<LocatedProjectFile> found = upload_locate(pool, c.path);
        // Stops the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(found.has_value(), c.project.has_value()) << c.path;
        if (!found) continue;
        EXPECT_EQ(found->project_id, *c.project);
        EXPECT_EQ(found->rel_path, c.rel);
    }
}

}  // namespace
}  // namespace pelko::wiki
