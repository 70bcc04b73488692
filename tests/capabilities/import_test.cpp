/*
 * Checks how skills are imported from folders, zip archives and dropped files, and how placed
 * skills are removed again. The imports copy or unpack into a target folder under names that are
 * still free, and the tests compare the returned folder and display names, the error messages and
 * what then stands on disk. Archives are built in memory and written below the fixture's base
 * folder. Several tests also look into the private scratch folder, which a finished or refused
 * import must leave without folders of its own; one test kills a child process on purpose to see
 * that the later clearing takes away what it left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "skills_world.hpp"
#include "support/errors.hpp"
#include "util/private_dir.hpp"
#include "zip_writer.hpp"

namespace pelko::skills {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipEntry;

// Writes each result as "dir=name", so that the folder on disk and the name from the front matter
// are checked together: "My Skill" with the name "research" gives "my-skill=research". The order
// is kept as returned and is part of what the tests compare.
std::vector<std::string> dirs_and_names(const std::vector<ImportedSkill>& imported) {
    std::vector<std::string> out;
    for (const ImportedSkill& skill : imported) out.push_back(skill.dir + "=" + skill.name);
    return out;
}

class Imports : public test::SkillsWorld {
protected:
    // Set while the fixture is being constructed, so the base class has to have its base path
    // ready by the end of its own constructor. The tests never create this folder; the imports do.
    fs::path target = base / "target";
    // Calls without a name share "in.zip", so an archive has to be imported before the next one is
    // written.
    fs::path zip_file(const std::string& bytes, const std::string& name = "in.zip") {
        const fs::path path = base / name;
        write(path, bytes);
        return path;
    }
    // What the private scratch folder holds besides the folders other tests may leave.
    std::vector<std::string> scratch_left() {
        // Only names with the import prefix count, which leaves out folders that other parts keep
        // in the same place.
        std::vector<std::string> left;
        for (const std::string& name : names_in(runtime / "ai.pelko.desktop"))
            if (name.starts_with(private_dir::IMPORT_SCRATCH_PREFIX)) left.push_back(name);
        return left;
    }
};

TEST_F(Imports, FoldersImportUnderFreeNamesWithoutOverwriting) {
    // The folder's name differs from the front-matter name, which shows that a folder import takes
    // its directory from the folder and its display name from the SKILL.md.
    const fs::path source = base / "My Skill";
    skill(source, "research");
    write(source / "references" / "notes.md", "n");
    write(source / ".env", "KEY=1");
    write(source / ".git" / "HEAD", "ref");
    write(source / ".DS_Store", "x");
    write(base / "secret.txt", "outside");
    fs::create_symlink(base / "secret.txt", source / "link.txt");

    EXPECT_EQ(dirs_and_names(import_skill(target, "folder", source)),
              std::vector<std::string>{"my-skill=research"});
    // A path ending in a slash has an empty last component, so the name must be taken from the
    // part before it. The second import also finds "my-skill" in use and moves on to "my-skill-2".
    EXPECT_EQ(dirs_and_names(import_skill(target, "folder", source / "")),
              std::vector<std::string>{"my-skill-2=research"});
    // Clutter is left out by kind and not merely for a leading dot: ".env" is copied, while
    // ".git", ".DS_Store" and the symbolic link are not.
    EXPECT_EQ(names_in(target / "my-skill"), (std::vector<std::string>{".env", "SKILL.md", "references"}));

    // This folder has no SKILL.md of its own, so its subfolders are imported one by one. Hidden
    // folders, linked folders and those without a SKILL.md are passed over. "b" is made before "a"
    // to show that the result is sorted.
    const fs::path many = base / "many";
    skill(many / "b", "Bee");
    skill(many / "a", "Ay");
    skill(many / ".hidden", "h");
    fs::create_directories(many / "notes");
    skill(base / "linked-target", "l");
    fs::create_directory_symlink(base / "linked-target", many / "linked");
    EXPECT_EQ(dirs_and_names(import_skill_tree(many, target, std::nullopt)),
              (std::vector<std::string>{"a=Ay", "b=Bee"}));

    // The skill has no name and import_one() gets none as its third argument. The folder name "x"
    // is not taken in its place, so the import fails.
    skill(base / "unnamed" / "x");
    EXPECT_EQ(test::error_message([&] { import_one(target, base / "unnamed" / "x", std::nullopt); }),
              "could not derive a skill name — add a `name:` to the SKILL.md or rename the folder");
    fs::create_directories(base / "nothing" / "notes");
    EXPECT_EQ(test::error_message([&] { import_skill(target, "folder", base / "nothing"); }),
              "no SKILL.md found — pick a skill folder (with a SKILL.md) or a folder/zip of skills");
    // No x.zip was written, so this message shows that the kind is checked before the path is
    // opened.
    EXPECT_EQ(test::error_message([&] { import_skill(target, "Zip", base / "x.zip"); }),
              "unknown import kind: Zip");

    // A SKILL.md that is a link would be left out of the copy and leave an empty skill.
    const fs::path linked = base / "linked-skill";
    fs::create_directories(linked);
    write(base / "elsewhere.md", "---\nname: e\n---\n");
    fs::create_symlink(base / "elsewhere.md", linked / "SKILL.md");
    // Both ways of reaching the folder must give this same refusal: picking it directly, and
    // finding it inside a folder of skills.
    const std::string refused =
        "the SKILL.md of linked-skill is a symbolic link; a skill's SKILL.md must be a file in its folder";
    EXPECT_EQ(test::error_message([&] { import_skill(target, "folder", linked); }), refused);
    const fs::path holder = base / "holder";
    fs::create_directories(holder);
    // Renaming moves the link itself without following it, so the skill is still the refused kind
    // one level further down.
    fs::rename(linked, holder / "linked-skill");
    EXPECT_EQ(test::error_message([&] { import_skill(target, "folder", holder); }), refused);
    EXPECT_FALSE(fs::exists(target / "linked-skill"));
}

TEST_F(Imports, ZipArchivesUnpackInsideTheirDestinationOnly) {
    std::vector<ZipEntry> many_entries;
    // The loop includes its upper end and makes 10,001 entries, one more than the bound.
    for (int i = 0; i <= 10'000; ++i) many_entries.push_back({"f/" + std::to_string(i), "", 0});
    // After name and content, a row may give an entry's compression method, its Unix mode (0120777
    // marks a symbolic link) and whether it is encrypted. "x/../beta" is accepted because it stays
    // inside the destination, while "a/../../evil" ends above it and is refused. The name with a
    // NUL is built with an explicit length, since a plain literal would end there. The large file
    // has 67,108,865 bytes, one more than 64 MiB.
    const struct {
        std::string what;
        std::vector<ZipEntry> entries;
        std::string outcome;  // the imported skills, or the failure's message
    } cases[] = {
        {"top-level skill named by its front matter",
         {{"SKILL.md", "---\nname: Research Notes\n---\nx\n"}, {"refs/a.md", "a", 0}},
         "research-notes=Research Notes"},
        {"top-level skill without a name",
         {{"SKILL.md", "# nothing\n"}},
         "could not derive a skill name — add a `name:` to the SKILL.md or rename the folder"},
        {"folders named from their names; clutter and links skipped",
         {{"alpha/", "", 0},
          {"alpha/SKILL.md", "---\nname: A\n---\n"},
          {"__MACOSX/alpha/._SKILL.md", "junk"},
          {"alpha/__MACOSX/x", "junk"},
          {"alpha/evil", "/etc/passwd", 0, 0120777},
          {"beta\\", "", 0},
          {"x/../beta/SKILL.md", "---\nname: B\n---\n", 0},
          {"./gamma/./SKILL.md", "---\nname: G\n---\n", 0, 0100644}},
         "alpha=A beta=B gamma=G"},
        {"code page 437 name",
         {{"caf\x82/SKILL.md", "---\nname: C\n---\n", 8, std::nullopt, false, false}},
         "caf=C"},
        {"climbing name",
         {{"ok/SKILL.md", "---\nname: ok\n---\n"}, {"../evil", "x"}},
         "unsafe zip entry rejected: ../evil"},
        {"absolute name", {{"/etc/x", "x"}}, "unsafe zip entry rejected: /etc/x"},
        {"climbing after a balanced part",
         {{"a/../../evil", "x"}},
         "unsafe zip entry rejected: a/../../evil"},
        {"encrypted entry",
         {{"SKILL.md", "xxxxxxxxxxxxxxxx", 0, std::nullopt, true}},
         "unsupported Zip archive: Password required to decrypt file"},
        {"unsupported method",
         {{"SKILL.md", "---\nname: z\n---\n", 12}},
         "unsupported Zip archive: Compression method not supported"},
        {"NUL in a name, which the reader would turn into a space",
         {{"ok/SKILL.md", "---\nname: ok\n---\n"}, {std::string("a\0b/SKILL.md", 12), "---\nname: n\n---\n"}},
         "unsafe zip entry rejected: a\\0b/SKILL.md"},
        // A skill's own front matter is outside text too: a name it cannot give is never taken, and
        // the skill is named from its folder; a name that reads as a path names nothing on disk; the
        // skills beside it import as they would alone.
        {"a front-matter name no text can hold, among good skills",
         {{"a/SKILL.md", "---\nname: A\n---\n"},
          {"nul/SKILL.md", std::string("---\nname: x\0y\n---\n", 19)},
          {"bad-utf8/SKILL.md", "---\nname: \xff\xfe\n---\n"},
          {"empty/SKILL.md", "---\nname: ''\n---\n"},
          {"mapping/SKILL.md", "---\nname: {first: x}\n---\n"},
          {"climb/SKILL.md", "---\nname: ../../etc\n---\n"},
          {"z/SKILL.md", "---\nname: Z\n---\n"}},
         "a=A bad-utf8=bad-utf8 climb=../../etc empty=empty mapping=mapping nul=nul z=Z"},
        {"more entries than the bound", many_entries,
         "zip archive too large to unpack: more than 10000 entries"},
        {"more bytes than the bound",
         {{"SKILL.md", "---\nname: big\n---\n"}, {"a.bin", std::string((64 << 20) + 1, '\0')}},
         "zip archive too large to unpack: more than 64 MiB unpacked"},
    };
    for (const auto& c : cases) {
        // The pointer difference is the row's index, so each archive unpacks into a folder of its
        // own: row 0 into "into/0", row 1 into "into/1".
        const fs::path into = base / "into" / std::to_string(&c - cases);
        std::string outcome;
        // Only the program's own error type is turned into an outcome. Another exception leaves
        // the loop and fails the test.
        try {
            std::vector<std::string> got =
                dirs_and_names(import_skill(into, "zip", zip_file(make_zip(c.entries))));
            for (const std::string& each : got) outcome += (outcome.empty() ? "" : " ") + each;
        } catch (const Error& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome) << c.what;
        // From "into/0" the name "../evil" would end in "into/evil", and one step further up in
        // the base folder. Both places are checked after each row, also when the import succeeded.
        EXPECT_FALSE(fs::exists(base / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(base / "into" / "evil")) << c.what;
    }
    // The 2 is the index of the row with clutter and links, so a row added before it shifts this
    // number. symlink_status looks at the entry itself, so a link would count as present whatever
    // it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "into" / "2" / "alpha" / "evil")));
    EXPECT_EQ(names_in(base / "into" / "2"), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Covers the refused archives as well as the accepted ones: a failure in the middle must clean
    // up too.
    EXPECT_EQ(scratch_left(), std::vector<std::string>{});

    // Damaged archives: cut short, or no archive at all.
    std::string whole = make_zip({{"SKILL.md", "---\nname: t\n---\n"}});
    // A zip archive ends with a record of at least 22 bytes that leads to its directory. Losing
    // the last 10 bytes leaves that record incomplete.
    const std::string cut = whole.substr(0, whole.size() - 10);
    // A match of rfind at position 0 means the message starts with this prefix. What follows the
    // prefix is left open.
    EXPECT_EQ(test::error_message([&] {
                  import_skill_zip(zip_file(cut), target);
              }).rfind("invalid Zip archive: ", 0),
              0u);
    EXPECT_EQ(test::error_message([&] {
                  import_skill_zip(zip_file("plain text, no archive"), target);
              }).rfind("invalid Zip archive: ", 0),
              0u);
    // A file that is not there gives the system's message, not the one for a damaged archive.
    EXPECT_EQ(test::error_message([&] { import_skill_zip(base / "absent.zip", target); }),
              "No such file or directory");
    EXPECT_EQ(scratch_left(), std::vector<std::string>{});
}

TEST_F(Imports, AnImportKilledMidwayLeavesItsScratchFolderToTheNextStart) {
    const std::string data(1 << 20, 'x');
    const fs::path archive =
        zip_file(make_zip({{"big/SKILL.md", "---\nname: big\n---\n"}, {"big/data.bin", data}}));
    // A child process unpacks the archive into an import's scratch folder and is killed before
    // the folder's owner can remove it, as a program killed in the middle of an import is.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // SIGKILL runs no destructors, so the scratch folder stays behind. If unpacking throws, the
    // child leaves through _exit, which keeps it from unwinding into the test runner and tearing
    // down the fixture it shares on disk with the parent.
    if (child == 0) {
        try {
            ScratchFolder unpacked("skill-zip");
            unzip_to(archive, unpacked.path());
            ::kill(::getpid(), SIGKILL);
        } catch (...) {
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells the intended kill from the exit code 1 of a child that could not unpack, so the checks
    // below do not run on a half-made setup.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const fs::path scratch_root = private_scratch_root();
    const std::vector<std::string> left = scratch_left();
    // Has to stop the test on a wrong count, because the lines below read the first element.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("tavlin-import-skill-zip-")) << left[0];
    // The complete content shows that the child had finished unpacking when it was killed, so
    // there is a filled folder to clear.
    EXPECT_EQ(read(scratch_root / left[0] / "big" / "data.bin"), data);

    // Only the imports' own folders go: a file or a link of that name is not one, and names
    // further down belong to whoever made them.
    write(scratch_root / "tavlin-import-notes.txt", "kept");
    // The link below points to this folder. Its file would disappear if clearing followed the
    // link.
    write(base / "outside" / "keep.md", "kept");
    fs::create_directory_symlink(base / "outside", scratch_root / "tavlin-import-link");
    // Carries the import prefix two levels down, where clearing must not look for it.
    write(scratch_root / "pelko-agent-scratch" / "t1" / "tavlin-import-x" / "n.md", "kept");
    private_dir::clear_stale(scratch_root);
    // The killed import's folder is gone, and the plain file and the link remain although their
    // names carry the prefix.
    EXPECT_EQ(scratch_left(), (std::vector<std::string>{"tavlin-import-link", "tavlin-import-notes.txt"}));
    EXPECT_EQ(read(base / "outside" / "keep.md"), "kept");
    EXPECT_EQ(read(scratch_root / "pelko-agent-scratch" / "t1" / "tavlin-import-x" / "n.md"), "kept");
}

TEST_F(Imports, UnzipNeverWritesThroughALinkInTheDestination) {
    const fs::path destination = base / "dest";
    fs::create_directories(base / "elsewhere");
    fs::create_directories(destination);
    // The entry "refs/a.md" has a harmless name, so checking names alone would let it through.
    // Only a look at the destination shows that "refs" leads elsewhere.
    fs::create_directory_symlink(base / "elsewhere", destination / "refs");
    EXPECT_NE(test::error_message([&] {
                  unzip_to(zip_file(make_zip({{"refs/a.md", "x"}})), destination);
              }),
              "<no error>");
    // A failure alone would not be enough, since it could come after the file had been written on
    // the far side of the link.
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
}

TEST_F(Imports, DroppedFilesBecomeOneSkillOrAnArchive) {
    const auto bytes = [](const std::string& text) { return text; };
    // The given name "Helper" decides the folder, and the front matter supplies the display name.
    // The empty part in "refs//a.md" is dropped, so the file lands in "refs".
    EXPECT_EQ(
        dirs_and_names(import_skill_bytes(
            target, {{"SKILL.md", bytes("---\nname: helper-skill\n---\n")}, {"refs//a.md", "a"}}, "Helper")),
        std::vector<std::string>{"helper=helper-skill"});
    EXPECT_EQ(names_in(target / "helper"), (std::vector<std::string>{"SKILL.md", "refs"}));
    EXPECT_EQ(read(target / "helper" / "refs" / "a.md"), "a");

    const std::string archive = make_zip({{"zipped/SKILL.md", "---\nname: Z\n---\n"}});
    // A single dropped file with a zip ending, in capitals too, is unpacked as an archive. Its
    // folders name the skills, and the given name has no effect.
    EXPECT_EQ(dirs_and_names(import_skill_bytes(target, {{"Skills.ZIP", archive}}, "ignored")),
              std::vector<std::string>{"zipped=Z"});
    // A zip inside a folder is one more file of the skill.
    EXPECT_EQ(dirs_and_names(import_skill_bytes(
                  target, {{"SKILL.md", "---\nname: w\n---\n"}, {"dir/x.zip", archive}}, "With Zip")),
              std::vector<std::string>{"with-zip=w"});
    EXPECT_EQ(read(target / "with-zip" / "dir" / "x.zip"), archive);

    // Each bad path comes beside a good SKILL.md, so the path is the only reason for the refusal.
    // A colon is refused as well as climbing.
    for (const char* rel : {"../x", "a/../../x", "a:b"})
        EXPECT_EQ(test::error_message([&] {
                      import_skill_bytes(target, {{"SKILL.md", "x"}, {rel, "x"}}, "Bad");
                  }),
                  "unsafe path component in dropped file")
            << rel;
    // The skill's own name becomes a folder too and passes the same check as the file paths.
    EXPECT_EQ(test::error_message([&] {
                  import_skill_bytes(target, {{"SKILL.md", "x"}}, "../up");
              }),
              "unsafe path component in dropped file");
    // This is where "../x" would land if it were taken from the target folder.
    EXPECT_FALSE(fs::exists(base / "x"));
    EXPECT_EQ(scratch_left(), std::vector<std::string>{});
}

// Removal goes by what stands at the path: a link is taken away, a real folder only when it holds
// the marker file, and a missing path is accepted without an error.
TEST_F(Imports, RemovingAPlacedSkillTakesOnlyLinksAndMarkedCopies) {
    const fs::path place = base / "placed";
    skill(base / "real", "real");
    fs::create_directories(place);
    fs::create_directory_symlink(base / "real", place / "link");
    skill(place / "plain", "plain");
    skill(place / "copy", "copy");
    // The marker is what separates this folder from "plain", which must survive.
    write(place / "copy" / EPHEMERAL_COPY_MARKER, "");
    for (const char* name : {"link", "plain", "copy", "absent"}) remove_skill_link(place / name);
    EXPECT_EQ(names_in(place), std::vector<std::string>{"plain"});
    // Removing the link must leave the skill it points to in place.
    EXPECT_TRUE(fs::exists(base / "real" / "SKILL.md"));
}

}  // namespace
}  // namespace pelko::skills
