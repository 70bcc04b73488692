/*
 * Exercises note types, which are kept as Markdown files under .pelko/types: writing and listing
 * them, giving one to a document, and making one from a document. The tests call the tree
 * functions directly with the project's pool and id, then look at the files, the log or the pages
 * table to see what was stored. Files that write_type would not produce are put on disk by hand.
 * Refused input is checked by its exact message.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/wiki.hpp"
#include "support/errors.hpp"
#include "util/json.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

using Types = test::WikiProject;

TEST_F(Types, ATypeFileIsWrittenAndRewrittenKeepingItsIdentity) {
    const nlohmann::json props = nlohmann::json::parse(R"([{"name":"due","type":"date"}])");
    const NoteType written = write_type(pool, project.id, "meeting", "Meeting", std::string("calendar"),
                                        std::nullopt, props, "## Agenda\n");
    EXPECT_EQ(written.to_json().dump(),
              R"({"slug":"meeting","name":"Meeting","icon":"calendar","icon_color":null,)"
              R"("props":[{"name":"due","type":"date"}],"template":"## Agenda\n"})");
    // Writing a type also makes a commit, whose subject names the file.
    EXPECT_EQ(log().front(), "pelko: update .pelko/types/meeting.md");
    const std::string first = read(".pelko/types/meeting.md");
    const Frontmatter before = *parse_frontmatter(first);
    // The type file's own front matter says doc; its slug appears only as the file name.
    EXPECT_EQ(before.type, "doc");
    EXPECT_EQ(before.title, "Meeting");

    // Hand-added keys go at the next write; id and creation time stay.
    std::string edited = first;
    // The 15 characters replaced are "title: Meeting" and its line break, so the new keys land on
    // lines of their own right after the title.
    edited.replace(edited.find("title: Meeting\n"), 15, "title: Meeting\naliases:\n- Call\nextra: 1\n");
    test::write_file(root / ".pelko/types/meeting.md", edited);
    // The slug stays the same while the name changes, so the same file is rewritten. An empty
    // object for props leaves the key out of the file altogether.
    write_type(pool, project.id, "meeting", "Meetings", std::nullopt, std::nullopt, nlohmann::json::object(),
               "");
    const std::string second = read(".pelko/types/meeting.md");
    const Frontmatter after = *parse_frontmatter(second);
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.created, before.created);
    EXPECT_TRUE(after.aliases.empty());
    EXPECT_EQ(second.find("extra"), std::string::npos);
    EXPECT_EQ(second.find("props"), std::string::npos);
    EXPECT_EQ(after.title, "Meetings");

    // "doc" is well formed but reserved and so has a message of its own. The others break the
    // slug's form: a capital, nothing at all, an underscore, a space and a letter outside ASCII.
    const struct {
        const char* slug;
        const char* message;
    } refused[] = {
        {"doc", "'doc' is the built-in default type"},
        {"Doc", "invalid type slug: Doc"},
        {"", "invalid type slug: "},
        {"a_b", "invalid type slug: a_b"},
        {"a b", "invalid type slug: a b"},
        {"café", "invalid type slug: café"},
    };
    // Tests both ends of the allowed length: 1 and 64 characters are accepted, 65 are refused.
    const std::string longest(64, 'x');
    EXPECT_EQ(
        test::error_message([&] { write_type(pool, project.id, longest + "x", "X", {}, {}, nullptr, ""); }),
        "invalid type slug: " + longest + "x");
    for (const std::string& slug : {std::string("x"), longest}) {
        write_type(pool, project.id, slug, "X", std::nullopt, std::nullopt, nullptr, "");
        EXPECT_TRUE(exists(".pelko/types/" + slug + ".md")) << slug;
    }
    for (const auto& c : refused)
        EXPECT_EQ(test::error_message([&] {
                      write_type(pool, project.id, c.slug, "X", std::nullopt, std::nullopt, nullptr, "");
                  }),
                  c.message);
}

TEST_F(Types, TheListShowsEveryReadableTypeByLowerCasedName) {
    write_type(pool, project.id, "b", "beta", std::nullopt, std::nullopt, nullptr, "");
    write_type(pool, project.id, "a", "Alpha", std::nullopt, std::string("red"), nullptr, "T\n");
    // The repeated icon key makes this front matter unreadable, yet the type is still listed, with
    // its slug as the name and no icon.
    test::write_file(root / ".pelko/types/untitled.md", "---\nicon: x\nicon: y\n---\n\nbody\n");
    // write_type refuses the slug doc, but a file of that name written by hand is listed.
    test::write_file(root / ".pelko/types/doc.md", "---\ntitle: Doc by hand\n---\n");
    // From here on nothing may be listed: a slug with a capital, an extension in capitals, another
    // extension, and a folder whose name ends in .md.
    test::write_file(root / ".pelko/types/Upper.md", "---\ntitle: Upper\n---\n");
    test::write_file(root / ".pelko/types/shout.MD", "---\ntitle: Shout\n---\n");
    test::write_file(root / ".pelko/types/other.txt", "---\ntitle: Other\n---\n");
    fs::create_directories(root / ".pelko/types/folder.md");

    std::vector<std::string> names;
    for (const NoteType& type : list_types(pool, project.id)) names.push_back(type.slug + "=" + type.name);
    // By raw bytes "Doc by hand" would come before "beta", since capitals sort first; compared in
    // lower case it comes after.
    EXPECT_EQ(names, (std::vector<std::string>{"a=Alpha", "b=beta", "doc=Doc by hand", "untitled=untitled"}));
    EXPECT_EQ(list_types(pool, project.id).at(3).icon, std::nullopt);

    // A project without the types folder has an empty list and not an error.
    fs::remove_all(root / ".pelko");
    EXPECT_TRUE(list_types(pool, project.id).empty());
}

TEST_F(Types, ChangingATypeFillsOnlyABlankBodyAndNeverTouchesPropertyDefinitions) {
    write_type(pool, project.id, "meeting", "Meeting", std::nullopt, std::nullopt,
               nlohmann::json::parse(R"([{"name":"due","type":"date"}])"), "## Agenda");
    // This template is only spaces and line breaks, which must count as having no template text.
    write_type(pool, project.id, "blank", "Blank", std::nullopt, std::nullopt, nullptr, "  \n\n ");
    const std::string own_props = "props:\n- name: owner\n  type: text\nowner: Ann\n";
    put_doc("empty.md", "01EMPTY", "Empty", "", own_props);
    put_doc("full.md", "01FULL", "Full", "Written.");
    put_doc("spaces.md", "01SPACE", "Spaces", "");

    const Doc empty = change_doc_type(pool, project.id, "empty.md", "meeting");
    EXPECT_EQ(empty.type, "meeting");
    EXPECT_EQ(empty.body, "## Agenda");
    // The document keeps its own definition, owner, and does not receive due from the type.
    EXPECT_EQ(empty.props, nlohmann::json::parse(R"([{"name":"owner","type":"text"}])"));
    EXPECT_EQ(empty.prop_data, nlohmann::json({{"owner", "Ann"}}));
    EXPECT_EQ(split_doc(read("empty.md")).body, "## Agenda");
    // The pages table shows the new type right after the call, with no scan in between.
    EXPECT_EQ(scalar("select type from pages where doc_id = '01EMPTY'"), "meeting");

    EXPECT_EQ(change_doc_type(pool, project.id, "full.md", "meeting").body, "Written.");
    // Both the body and the template are blank here, and the body stays empty instead of taking
    // the template's whitespace.
    EXPECT_EQ(change_doc_type(pool, project.id, "spaces.md", "blank").body, "");
    // A name that is not a valid slug is no error here: the document becomes a plain doc.
    EXPECT_EQ(change_doc_type(pool, project.id, "full.md", "Not A Slug").type, "doc");

    // A type without a file changes the type and the time and nothing else.
    const std::string before = read("spaces.md");
    change_doc_type(pool, project.id, "spaces.md", "ghost");
    std::string after = read("spaces.md");
    const Frontmatter front = *parse_frontmatter(after);
    EXPECT_EQ(front.type, "ghost");
    std::string expected = before;
    // Builds the expected file from the old one by swapping two values. "type: blank" is 11
    // characters long, and "updated: " is 9 plus the length of the old time; any other difference
    // fails the comparison.
    expected.replace(expected.find("type: blank"), 11, "type: ghost");
    expected.replace(expected.find("updated: "), 9 + parse_frontmatter(before)->updated->size(),
                     "updated: " + *front.updated);
    EXPECT_EQ(after, expected);

    EXPECT_EQ(test::error_message([&] { change_doc_type(pool, project.id, "/", "meeting"); }),
              "path must not be empty: \"/\"");
}

TEST_F(Types, SavingADocumentAsATypeTakesItsDefinitionsAndBodyButNoValues) {
    put_doc("spec.md", "01SPEC", "Spec", "# Spec\n\nText.",
            "props:\n- name: owner\n  type: text\nowner: Ann\n");
    const NoteType type =
        save_doc_as_type(pool, project.id, "spec.md", "spec", "Spec", std::nullopt, std::nullopt);
    EXPECT_EQ(type.props, nlohmann::json::parse(R"([{"name":"owner","type":"text"}])"));
    EXPECT_EQ(type.template_body, "# Spec\n\nText.");
    const std::string file = read(".pelko/types/spec.md");
    EXPECT_EQ(file.find("owner: Ann"), std::string::npos);
    // Reading the type back from disk must give the same definitions that the call returned.
    EXPECT_EQ(load_type(root, "spec")->props, type.props);
    // Saving a document as a type does not turn the document itself into one of that type.
    EXPECT_EQ(parse_frontmatter(read("spec.md"))->type, "doc");

    // The document is read before the slug is looked at.
    EXPECT_EQ(test::error_message([&] {
                  save_doc_as_type(pool, project.id, "missing.md", "Bad Slug", "X", std::nullopt,
                                   std::nullopt);
              }),
              "No such file or directory");
    // Here the document exists, so the bad slug is the only fault left to report; the call above
    // had both faults and named the file.
    EXPECT_EQ(test::error_message([&] {
                  save_doc_as_type(pool, project.id, "spec.md", "Bad Slug", "X", std::nullopt, std::nullopt);
              }),
              "invalid type slug: Bad Slug");
}

}  // namespace
}  // namespace pelko::wiki
