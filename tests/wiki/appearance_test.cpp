/*
 * Checks how the archived flag, the icon and its colour are kept: for a document in its front
 * matter, for a folder in a .folder.yaml inside it. The tests lay out files in the project folder
 * of the shared fixture, call a setter or the listing, and compare what they return with the bytes
 * on disk and, where it matters, the pages row and the newest commit subject. Steps within a test
 * build on each other, as later calls work on the files that earlier ones left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/wiki.hpp"
#include "support/errors.hpp"
#include "util/json.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

using Appearance = test::WikiProject;

// Not archived is expressed by leaving the key out, so unarchiving removes the line instead of
// writing `archived: false`. The id, aliases, icon, created time and the free property `rating`
// have to survive the rewrite; `updated` has to change.
TEST_F(Appearance, ArchivingADocumentWritesTheFlagOnlyWhileItIsTrue) {
    put_doc("a.md", "01A", "Alpha", "Body.", "archived: true\naliases:\n- First\nicon: star\nrating: 5\n");
    // The leading slash is accepted here, and the document comes back under its plain relative
    // path.
    const Doc restored = set_archived(pool, project.id, "/a.md", false);
    EXPECT_FALSE(restored.archived);
    EXPECT_EQ(restored.rel_path, "a.md");
    EXPECT_EQ(restored.icon, "star");
    EXPECT_EQ(restored.prop_data, nlohmann::json({{"rating", 5}}));
    const std::string text = read("a.md");
    EXPECT_EQ(text.find("archived"), std::string::npos);
    const Frontmatter front = *parse_frontmatter(text);
    EXPECT_EQ(front.id, "01A");
    EXPECT_EQ(front.aliases, std::vector<std::string>{"First"});
    EXPECT_EQ(front.created, "2024-01-01T00:00:00Z");
    EXPECT_NE(front.updated, "2024-01-01T00:00:00Z");
    EXPECT_EQ(split_doc(text).body, "Body.");
    EXPECT_EQ(log().front(), "pelko: update a.md");
    EXPECT_EQ(scalar("select archived::text from pages where doc_id = '01A'"), "false");

    // The same document is now named without the slash, and the flag returns as a line of its own.
    EXPECT_TRUE(set_archived(pool, project.id, "a.md", true).archived);
    EXPECT_NE(read("a.md").find("\narchived: true\n"), std::string::npos);
    EXPECT_EQ(scalar("select archived::text from pages where doc_id = '01A'"), "true");

    // A document without front matter gets a whole one.
    put("plain.md", "Just text.\n");
    // Setting the flag to false still rewrites this file, because the call also has to give the
    // document an identity.
    const Doc plain = set_archived(pool, project.id, "plain.md", false);
    EXPECT_EQ(plain.doc_id.size(), 26u);
    EXPECT_EQ(plain.type, "doc");
    // The title stays empty: neither the file name nor the body text is used for it.
    EXPECT_EQ(plain.title, "");
    const Frontmatter given = *parse_frontmatter(read("plain.md"));
    EXPECT_EQ(given.id, plain.doc_id);
    // Both times of a newly written front matter are equal, so a difference between them shows a
    // later update.
    EXPECT_EQ(given.created, given.updated);

    // A front matter that cannot be read is never replaced.
    put("broken.md", "---\ntitle: [unclosed\n---\n\nbody\n");
    const std::string broken = read("broken.md");
    // Only the start of the message is compared, since the text after the colon depends on what
    // went wrong in the parsing.
    EXPECT_TRUE(
        test::error_message([&] {
            set_archived(pool, project.id, "broken.md", true);
        }).starts_with("doc frontmatter did not parse — refusing to rewrite and lose the id/title: "));
    EXPECT_EQ(read("broken.md"), broken);
    EXPECT_EQ(test::error_message([&] { set_archived(pool, project.id, "missing.md", true); }),
              "No such file or directory: missing.md");
}

// The setter takes the whole appearance: nullopt removes a key rather than leaving it as it was.
// Here the star goes and red becomes blue, while the archived flag and the title stay.
TEST_F(Appearance, ADocumentsIconAndColourAreSetAndRemovedAlone) {
    put_doc("a.md", "01A", "Alpha", "Body.", "archived: true\nicon: star\nicon_color: red\n");
    const Doc doc = set_doc_appearance(pool, project.id, "a.md", std::nullopt, std::string("blue"));
    EXPECT_EQ(doc.icon, std::nullopt);
    EXPECT_EQ(doc.icon_color, "blue");
    EXPECT_TRUE(doc.archived);
    const Frontmatter front = *parse_frontmatter(read("a.md"));
    EXPECT_EQ(front.icon, std::nullopt);
    EXPECT_EQ(front.icon_color, "blue");
    EXPECT_EQ(front.archived, true);
    EXPECT_EQ(front.title, "Alpha");
    // In SQL, joining null to a text gives null, so coalesce turns the missing icon into '-';
    // '-blue' then proves both columns in one comparison.
    EXPECT_EQ(scalar("select coalesce(icon, '-') || icon_color from pages where doc_id = '01A'"), "-blue");
}

// The whole text of .folder.yaml is compared after each call, so a leftover key, an empty value or
// another key order makes the test fail.
TEST_F(Appearance, AFolderFileHoldsOnlyWhatItHasToSay) {
    fs::create_directories(root / "docs");
    const auto meta = [&] { return read("docs/.folder.yaml"); };
    set_folder_appearance(pool, project.id, "/docs/", std::string("star"), std::string("red"));
    EXPECT_EQ(meta(), "icon: star\nicon_color: red\n");
    EXPECT_EQ(log().front(), "pelko: update docs/.folder.yaml");
    set_folder_archived(pool, project.id, "docs", true);
    EXPECT_EQ(meta(), "icon: star\nicon_color: red\narchived: true\n");
    // Restyling keeps the folder archived.
    set_folder_appearance(pool, project.id, "docs", std::string("moon"), std::nullopt);
    // The missing colour drops its line, although the call before had left it at red.
    EXPECT_EQ(meta(), "icon: moon\narchived: true\n");
    set_folder_appearance(pool, project.id, "docs", std::nullopt, std::nullopt);
    EXPECT_EQ(meta(), "archived: true\n");
    // This takes away the last key, so the file itself is deleted and the deletion committed,
    // instead of an empty file staying behind.
    set_folder_archived(pool, project.id, "docs", false);
    EXPECT_FALSE(exists("docs/.folder.yaml"));
    EXPECT_EQ(log().front(), "pelko: delete docs/.folder.yaml");
    EXPECT_EQ(tracked(), "");
    // Nothing to say and nothing there: nothing happens, even for a folder that does not exist.
    const std::size_t commits = log().size();
    set_folder_appearance(pool, project.id, "docs", std::nullopt, std::nullopt);
    set_folder_appearance(pool, project.id, "nowhere", std::nullopt, std::nullopt);
    EXPECT_EQ(log().size(), commits);
    // With an icon to store, the folder has to exist; the same path passed above only because
    // there was nothing to write.
    EXPECT_EQ(test::error_message([&] {
                  set_folder_appearance(pool, project.id, "nowhere", std::string("star"), std::nullopt);
              }),
              "No such file or directory");

    // All three spellings mean the project root, which can be neither archived nor styled.
    for (const char* root_path : {"", "/", "//"}) {
        EXPECT_EQ(test::error_message([&] { set_folder_archived(pool, project.id, root_path, true); }),
                  "cannot archive the root");
        EXPECT_EQ(test::error_message([&] {
                      set_folder_appearance(pool, project.id, root_path, std::string("star"), std::nullopt);
                  }),
                  "cannot style the root");
    }
    // The path is refused as written rather than resolved, which would have led to the root.
    EXPECT_EQ(test::error_message([&] { set_folder_archived(pool, project.id, "docs/..", true); }),
              "invalid path: \"docs/..\"");
    EXPECT_FALSE(exists(".folder.yaml"));
}

// Folders with a dot or underscore name are listed like others; .git is skipped at any depth tried
// here, and so are symbolic links. The top folder's own file is left out too.
TEST_F(Appearance, TheListingWalksEveryFolderButGitAndLinks) {
    const fs::path outside = test::temp_dir("wiki_appearance_outside");
    test::write_file(outside / ".folder.yaml", "icon: outside\n");
    test::write_file(outside / "inner/.folder.yaml", "icon: outside\n");
    test::write_file(root / ".folder.yaml", "icon: top\n");
    test::write_file(root / "a/.folder.yaml", "archived: true\n");
    // The listed path comes from where the file lies, so `path: elsewhere` has no effect, and the
    // unknown key `color` is ignored without losing the icon.
    test::write_file(root / "a/b/.folder.yaml", "path: elsewhere\nicon: leaf\ncolor: extra\n");
    // A repeated key makes the file unreadable, so this folder is missing from the listing.
    test::write_file(root / "dup/.folder.yaml", "icon: one\nicon: two\n");
    test::write_file(root / "empty/.folder.yaml", "");
    test::write_file(root / "bad/.folder.yaml", "archived: yes\n");
    test::write_file(root / ".hidden/x/.folder.yaml", "icon_color: grey\n");
    test::write_file(root / "_inline/.folder.yaml", "icon: sub\n");
    test::write_file(root / ".git/info/.folder.yaml", "icon: git\n");
    test::write_file(root / "a/.git/.folder.yaml", "icon: git\n");
    fs::create_directory_symlink(outside, root / "link");
    // This link points back to the root; following it would lead through a/loop/a/loop without
    // end.
    fs::create_directory_symlink(root, root / "a/loop");

    std::vector<std::string> listed;
    for (const FolderMeta& meta : list_folder_appearance(pool, project.id))
        listed.push_back(meta.to_json().dump());
    // Sorting the dumped text makes the comparison independent of the order of the walk. The entry
    // for a comes before a/b because the closing quote sorts before the slash.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          R"({"path":".hidden/x","icon":null,"icon_color":"grey","archived":null})",
                          R"({"path":"_inline","icon":"sub","icon_color":null,"archived":null})",
                          R"({"path":"a","icon":null,"icon_color":null,"archived":true})",
                          R"({"path":"a/b","icon":"leaf","icon_color":null,"archived":null})",
                      }));

    // An empty or unreadable file says nothing, and the next write replaces it.
    set_folder_appearance(pool, project.id, "empty", std::string("star"), std::nullopt);
    EXPECT_EQ(read("empty/.folder.yaml"), "icon: star\n");
    // Unlike a document's broken front matter, which is refused, a folder file that cannot be read
    // is simply overwritten.
    set_folder_archived(pool, project.id, "bad", true);
    EXPECT_EQ(read("bad/.folder.yaml"), "archived: true\n");
}

}  // namespace
}  // namespace pelko::wiki
