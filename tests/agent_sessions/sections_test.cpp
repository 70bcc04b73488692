/*
 * Checks the pieces an agent's instructions are built from: capped file reads, the memory overlay,
 * links collected from messages, context notes, skill folders, and the two steps that move or
 * clear files on disk. Text builders are compared with whole literal strings, so changing one word
 * or line break of the program's wording means changing it here too. Tests that touch the disk
 * work in a temporary folder of their own, and no state passes from one test to another. Within a
 * test the order can matter, because later steps build on files that earlier ones wrote or moved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "agent/session.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/private_dir.hpp"

namespace pelko::agent {
namespace {

namespace fs = std::filesystem;

// The result is optional text: what is not a regular file gives nullopt, and bytes that are not
// valid UTF-8 come back as U+FFFD instead of failing the read.
TEST(ReadCapped, ReadsAtMostTheCapOfARegularFileOnly) {
    const fs::path root = test::temp_dir("cap");
    test::write_file(root / "short.md", "hello");
    // 16,383 ASCII bytes and then "é": the cap cuts the two-byte character in half.
    test::write_file(root / "long.md", std::string(16'383, 'a') + "\xc3\xa9" + std::string(4'000, 'b'));
    // The byte 0xff never occurs in UTF-8. The literal is split because b is a hex digit, and
    // "\xffb" would be read as one longer escape.
    test::write_file(root / "bad.md",
                     "a\xff"
                     "b");
    fs::create_directories(root / "folder");
    // Asserted rather than expected: without the pipe, the read below would give nullopt for a
    // missing file and prove nothing about pipes.
    ASSERT_EQ(::mkfifo((root / "fifo.md").c_str(), 0600), 0);

    EXPECT_EQ(read_capped(root / "short.md", AGENTS_MD_CAP), "hello");
    // The cap counts bytes read, not bytes returned. The lone 0xc3 left at the end becomes the
    // three-byte U+FFFD, so the result is 16,383 + 3 = 16,386 bytes long.
    EXPECT_EQ(read_capped(root / "long.md", AGENTS_MD_CAP), std::string(16'383, 'a') + "\ufffd");
    EXPECT_EQ(read_capped(root / "bad.md", 10),
              "a\ufffd"
              "b");
    EXPECT_EQ(read_capped(root / "missing.md", 10), std::nullopt);
    EXPECT_EQ(read_capped(root / "folder", 10), std::nullopt);
    // A pipe with no writer would hold the start for ever if it were read.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_capped(root / "fifo.md", 10), std::nullopt);
    // A read that blocks for good never gets here; the bound catches one that gives up only after
    // a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The overlay has up to three parts in a fixed order: the text of AGENTS.md, the section naming
// both paths, and the memory index. Only the middle one is there in every case.
TEST(MemoryOverlay, NamesBothFilesAndInlinesOnlyWhatHasText) {
    // Only the parent folder is made. That .agents does not exist yet is what lets the check below
    // show that building the text creates nothing.
    const fs::path home = test::temp_dir("mem") / ".agents";
    const std::string paths =
        "\n\n## Project context\n\nYour editable project context (the Instructions above) is the file `" +
        (home / "AGENTS.md").string() +
        "`. Update it to change how you work in this project; the user sees it in the project's Agent "
        "settings.\n\n## Memory\n\nYour long-term memory lives in `" +
        (home / "memory").string() +
        "` \u2014 one Markdown file per fact, indexed by `MEMORY.md`. Record durable facts there as you "
        "learn "
        "them (you may read and write it even if it sits outside your working directory); read an individual "
        "fact file only when it is relevant.";
    EXPECT_EQ(memory_overlay(home), paths);
    EXPECT_FALSE(fs::exists(home));

    // White space alone counts as no text, so no Instructions heading appears over an empty body.
    test::write_file(home / "AGENTS.md", " \n\t\n");
    EXPECT_EQ(memory_overlay(home), paths);

    // Both ends are trimmed: this gives "Be brief.", and the index below loses its final line
    // break.
    test::write_file(home / "AGENTS.md", "\n  Be brief.\n\n");
    test::write_file(home / "memory" / "MEMORY.md", "- [Tone](tone.md) \u2014 brief\n");
    // The paths section speaks of "the Instructions above", so the instructions have to come
    // before it.
    EXPECT_EQ(memory_overlay(home),
              "\n\n## Instructions\n\nBe brief." + paths + "\n\n- [Tone](tone.md) \u2014 brief");
}

TEST(ConnectedApps, NamesAreSortedByBytesAndKeptWhenEqual) {
    // With no apps even the heading is left out.
    EXPECT_EQ(connected_apps_section({}), "");
    EXPECT_EQ(
        connected_apps_section({"Gmail", "Calendar", "Gmail"}),
        "\n\n## Connected external apps\n\nYou can act in the user's connected apps: Calendar, Gmail, Gmail. "
        "They are reachable through your Composio tools (search/execute) \u2014 the individual actions "
        "don't appear in your tool list, so search for the exact tool before acting.");
}

// The lower-case, hyphenated spelling, which collected references carry however the link spelled
// the id.
constexpr const char* PROJECT = "6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";

// One message text and the references expected from it, in the order they are found; an empty list
// means that no link in the text passes.
struct DocCase {
    std::string text;
    std::vector<std::pair<std::string, std::string>> refs;  // label, path
};

TEST(LinkGrammar, DocumentLinks) {
    const std::string id = PROJECT;
    const std::vector<DocCase> cases = {
        {"[Plan](doc:" + id + "/notes/plan.md)", {{"Plan", "notes/plan.md"}}},
        // Other UUID spellings name the same project.
        {"[A](doc:6F1D3B0C8A7E4E589C1B2D6E0F4A9B01/a.md) [B](doc:{" + id + "}/b.md) [C](doc:urn:uuid:" + id +
             "/c.md)",
         {{"A", "a.md"}, {"B", "b.md"}, {"C", "c.md"}}},
        // Slashes at either end go; a doubled slash inside, "..", ".git" and no slash at all do not pass.
        {"[x](doc:" + id + "//x.md/)", {{"x", "x.md"}}},
        {"[x](doc:" + id + "/a//b.md) [y](doc:" + id + "/../y.md) [g](doc:" + id +
             "/.git/config) [n](doc:" + id + ")",
         {}},
        {"[bad](doc:not-a-uuid/a.md) [](doc:" + id + "/empty-label.md)", {{"", "empty-label.md"}}},
        // The first label of a document stays.
        {"[One](doc:" + id + "/a.md) [Two](doc:" + id + "/a.md)", {{"One", "a.md"}}},
        // The label runs from the last '[' before the marker, across an earlier pair.
        {"see [note] then](doc:" + id + "/a.md)", {{"note] then", "a.md"}}},
        {"no bracket](doc:" + id + "/a.md) and [ok](doc:" + id + "/b.md)", {{"ok", "b.md"}}},
        // Everything up to the ')' is the target; an unterminated link ends the scan.
        {"[t](doc:" + id + "/a.md \"title\")", {{"t", "a.md \"title\""}}},
        {"[a](doc:" + id + "/a.md) [b](doc:" + id + "/b.md", {{"a", "a.md"}}},
    };
    for (const DocCase& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const DocRef& ref : collect_doc_refs(c.text)) {
            // This is where the upper-case, braced and urn spellings are shown to come out in one
            // form.
            EXPECT_EQ(ref.project_id, id) << c.text;
            got.emplace_back(ref.label, ref.rel_path);
        }
        // The rows share one test, so the text is printed to tell which of them failed.
        EXPECT_EQ(got, c.refs) << c.text;
    }
}

TEST(LinkGrammar, AttachmentAndUploadLinks) {
    // Reduces each reference to a label and id pair, so that one comparison covers labels, ids,
    // order and count.
    const auto attachments = [](const std::string& text) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const AttachmentRef& ref : collect_attachment_refs(text)) got.emplace_back(ref.label, ref.id);
        return got;
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // An empty label becomes "attachment" here, while a document link keeps its empty label. The
    // repeated att_1-X is dropped together with its label "again".
    EXPECT_EQ(attachments("[cv.pdf](attachment:att_1-X) [](attachment:att2) [again](attachment:att_1-X)"),
              (Pairs{{"cv.pdf", "att_1-X"}, {"attachment", "att2"}}));
    // An id may have up to 128 characters; the same link with 129 is refused below, along with ids
    // that hold a dot, a slash or a space, or nothing.
    EXPECT_EQ(attachments("[a](attachment:" + std::string(128, 'a') + ")").size(), 1u);
    EXPECT_EQ(attachments("[a](attachment:" + std::string(129, 'a') +
                          ") [b](attachment:a.b) [c](attachment:a/b) "
                          "[d](attachment:a b) [e](attachment:)"),
              Pairs{});

    const auto uploads = [](const std::string& text) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const UploadRef& ref : collect_upload_refs(text)) got.emplace_back(ref.label, ref.rel_path);
        return got;
    };
    // The leading slash goes, so paths are relative to the project. The third link repeats the
    // second one's path and is dropped, even though only the third has a label of its own.
    EXPECT_EQ(
        uploads("[Deck](upload:/uploads/deck-1a2b3c.pdf) [](upload:uploads/x.txt) [d](upload:uploads/x.txt)"),
        (Pairs{{"Deck", "uploads/deck-1a2b3c.pdf"}, {"attachment", "uploads/x.txt"}}));
    // A path has to name something below uploads/: the bare folder, another folder, a ".." step
    // and a name that merely begins with "uploads" all fail.
    EXPECT_EQ(
        uploads("[a](upload:uploads) [b](upload:notes/x.md) [c](upload:uploads/../x) [d](upload:uploadsx/y)"),
        Pairs{});
}

// Each note opens with two line breaks and a heading, so notes can be joined end to end, and an
// empty note leaves no gap.
TEST(ContextNotes, EmptyListsSayNothingAndOthersListEveryEntry) {
    EXPECT_EQ(curated_context_note({}), "");
    EXPECT_EQ(referenced_docs_note({}), "");
    EXPECT_EQ(attached_files_note({}), "");
    EXPECT_EQ(
        curated_context_note({"/w/a", "/w/b c"}),
        "\n\n## Curated context outside this project\n\nThe user pinned these paths as this project's "
        "context. They live OUTSIDE your project folder \u2014 you can't find them by listing your working "
        "directory \u2014 but you HAVE read access. Consult them for this project's work:\n- `/w/a`\n- `/w/b "
        "c`\n");
    // A document without a path stays in the list with a reason in place of the path; it is not
    // dropped.
    EXPECT_EQ(
        referenced_docs_note({{{"Plan", PROJECT, "plan.md"}, fs::path("/w/s/plan.md")},
                              {{"Gone", PROJECT, "gone.md"}, std::nullopt}}),
        "\n\n## Referenced docs\n\nMessages in this conversation reference these docs from other Spaces. "
        "You have READ access to the resolvable ones at the absolute paths below (read them in place "
        "\u2014 never copy them into the project):\n- \"Plan\" \u2192 `/w/s/plan.md`\n- \"Gone\" \u2192 not "
        "accessible on this machine (the Space is not available here)\n");
    EXPECT_EQ(
        attached_files_note({{{"cv.pdf", "att1"}, fs::path("/w/uploads/cv-123456.pdf")},
                             {{"lost.png", "att2"}, std::nullopt}}),
        "\n\n## Attached files\n\nMessages in this conversation attached these files. They are real project "
        "files (saved under `uploads/`) \u2014 read or operate on them with your tools at the absolute paths "
        "below:\n- \"cv.pdf\" \u2192 `/w/uploads/cv-123456.pdf`\n- \"lost.png\" \u2192 not available on this "
        "machine (fetch failed; ask the user to re-send it if you need it)\n");
}

TEST(SessionSkills, HomeDirsSetNameAndThePersonaMoveLeavesProjectsAlone) {
    const fs::path root = test::temp_dir("sk");
    // The home does not exist at this point, which gives an empty list and not an error.
    EXPECT_TRUE(home_skill_dirs(root / "home").empty());
    fs::create_directories(root / "real-skills");
    fs::create_directories(root / "home");
    fs::create_directory_symlink(root / "real-skills", root / "home" / "skills");
    // A link to a folder counts as a skills folder, and the path returned is that of the link, not
    // of its target.
    EXPECT_EQ(home_skill_dirs(root / "home"), std::vector<fs::path>{root / "home" / "skills"});

    EXPECT_EQ(skill_set_name(true, root / "Q3" / ".agents"), "brell");
    // The name comes from the folder that holds .agents; with the flag set, as above, the path
    // plays no part.
    EXPECT_EQ(skill_set_name(false, root / "q3-plan" / ".agents"), "q3-plan");
    // A folder name that is not valid UTF-8 falls back to a fixed name. The path is only parsed,
    // so nothing has to exist there.
    EXPECT_EQ(skill_set_name(false, fs::path("/tmp") / "bad\xff" / ".agents"), "project-skills");

    // The vault holds the persona's old AGENTS.md and memory; a project named Memory and a
    // repository called AGENTS.md stay where they are.
    const fs::path vault = root / "vault";
    const fs::path home = root / "persona";
    test::write_file(vault / "AGENTS.md", "persona");
    test::write_file(vault / "memory" / "MEMORY.md", "- fact");
    // The last argument lists project folders, which must not be taken for the persona's own. None
    // of them is the memory folder here, so both entries move.
    migrate_brell_home(vault, home, {vault / "shared"});
    EXPECT_EQ(test::read_file(home / "AGENTS.md"), "persona");
    EXPECT_EQ(test::read_file(home / "memory" / "MEMORY.md"), "- fact");
    EXPECT_FALSE(fs::exists(vault / "memory"));

    const fs::path vault2 = root / "vault2";
    const fs::path home2 = root / "persona2";
    test::write_file(vault2 / "memory" / "notes.md", "project file");
    test::write_file(vault2 / "AGENTS.md" / ".git" / "HEAD", "ref");
    // Both guards at once: memory is a listed project, and AGENTS.md is a folder with a .git
    // inside.
    migrate_brell_home(vault2, home2, {vault2 / "memory"});
    EXPECT_TRUE(fs::exists(vault2 / "memory" / "notes.md"));
    EXPECT_TRUE(fs::exists(vault2 / "AGENTS.md" / ".git" / "HEAD"));
    EXPECT_FALSE(fs::exists(home2 / "memory"));
    EXPECT_FALSE(fs::exists(home2 / "AGENTS.md"));

    // Nothing moves over what the new home already holds.
    test::write_file(vault / "AGENTS.md", "newer");
    // Runs again on the first pair, whose home already has an AGENTS.md from the first move. The
    // vault's newer file is neither moved nor deleted.
    migrate_brell_home(vault, home, {});
    EXPECT_EQ(test::read_file(vault / "AGENTS.md"), "newer");
    EXPECT_EQ(test::read_file(home / "AGENTS.md"), "persona");
}

TEST(ScratchFolders, TheStartUpCleanUpOfThePrivateFolderSparesThem) {
    const fs::path dir = test::temp_dir("priv");
    test::write_file(dir / "pelko-agent-scratch" / "01JTHREAD" / "out.pdf", "kept");
    test::write_file(dir / "pelko-agent-scratch" / "builtin-skills" / "pdf" / "SKILL.md", "kept");
    test::write_file(dir / "tavlin-mcp-01JTHREAD", "{}");
    fs::create_directories(dir / "tavlin-skills-01JTHREAD");
    // Works by name at the top of the folder: the tavlin- file and folder go, while everything
    // below pelko-agent-scratch stays.
    private_dir::clear_stale(dir);
    EXPECT_EQ(test::read_file(dir / "pelko-agent-scratch" / "01JTHREAD" / "out.pdf"), "kept");
    EXPECT_TRUE(fs::exists(dir / "pelko-agent-scratch" / "builtin-skills" / "pdf" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(dir / "tavlin-mcp-01JTHREAD"));
    EXPECT_FALSE(fs::exists(dir / "tavlin-skills-01JTHREAD"));
}

}  // namespace
}  // namespace pelko::agent
