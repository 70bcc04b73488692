#include "formats/relpath.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using watcher::FileKind;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

TEST(Relpath, SanitizeRelTrimsSlashesAndRefusesBadComponents) {
    struct Case {
        std::string input;
        std::string result;  // the cleaned path or the error message
    };
    const std::string name(255, 'n');
    // The longest path: seven names of 255 bytes and two more, 2,048 bytes in all.
    std::string longest;
    for (int i = 0; i < 7; ++i) longest += name + "/";
    longest += "x/" + std::string(254, 'y');
    const std::string shown = "invalid path: \"" + std::string(64, 'n') + "\"\u2026";
    const Case cases[] = {
        {"a/b.md", "a/b.md"},
        {"/a/b/", "a/b"},
        {"", ""},
        {"///", ""},
        {".gitignore", ".gitignore"},
        {".github/x", ".github/x"},
        {"a.git/x", "a.git/x"},
        {"..x/y..", "..x/y.."},
        {"a//b", "invalid path: \"a//b\""},
        {"./a", "invalid path: \"./a\""},
        {"a/.", "invalid path: \"a/.\""},
        {"docs/../x", "invalid path: \"docs/../x\""},
        {"..", "invalid path: \"..\""},
        {".git/config", "invalid path: \".git/config\""},
        // A case-insensitive file system takes any spelling for the repository folder.
        {".GIT/config", "invalid path: \".GIT/config\""},
        {"docs/.Git", "invalid path: \"docs/.Git\""},
        {".gIt", "invalid path: \".gIt\""},
        {".gits", ".gits"},
        {"/a/.git/", "invalid path: \"/a/.git/\""},
        {"a\\b", "invalid path: \"a\\\\b\""},
        {"docs/" + name, "docs/" + name},
        {"docs/" + name + "x", "invalid path: \"docs/" + std::string(59, 'n') + "\"\u2026 (261 bytes)"},
        {"/" + longest + "/", longest},
        {longest + "x", shown + " (2049 bytes), longer than 2048 bytes"},
        {std::string(6'000'000, 'n'), shown + " (6000000 bytes), longer than 2048 bytes"},
        // The system reads a path only up to its first NUL: "x\0y" would open "x".
        {std::string("x\0y", 3), "invalid path: \"x\\0y\""},
        {std::string("docs/\0", 6), "invalid path: \"docs/\\0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string got;
        try {
            got = relpath::sanitize_rel(c.input);
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST(Relpath, SanitizeNameAcceptsExactlyOneComponent) {
    struct Case {
        const char* input;
        const char* result;  // the cleaned name or the error message
    };
    const Case cases[] = {
        {"acme", "acme"},
        {"/acme/", "acme"},
        {"My Notes", "My Notes"},
        {"a/b", "invalid name: \"a/b\""},
        {"", "invalid name: \"\""},
        {"//", "invalid name: \"//\""},
        {".", "invalid path: \".\""},
        {"..", "invalid path: \"..\""},
        {"../etc", "invalid path: \"../etc\""},
        {".git", "invalid path: \".git\""},
        {"say \"hi\"/x", "invalid name: \"say \\\"hi\\\"/x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string got;
        try {
            got = relpath::sanitize_name(c.input);
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST(Relpath, NonemptyRefusesTheProjectRoot) {
    EXPECT_EQ(relpath::sanitize_rel_nonempty("/docs/a.md/"), "docs/a.md");
    for (const char* root : {"", "/", "///"}) {
        try {
            relpath::sanitize_rel_nonempty(root);
            ADD_FAILURE() << root;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "path must not be empty: \"" + std::string(root) + "\"");
        }
    }
    EXPECT_THROW(relpath::sanitize_rel_nonempty("a/../b"), Error);
}

TEST(Relpath, DirHasNoFilesOnlyForTreesOfEmptyFolders) {
    const fs::path root = test::temp_dir("nofiles");
    fs::create_directories(root / "empty" / "a" / "b");
    fs::create_directories(root / "empty" / "c");
    touch(root / "hidden" / ".keep");
    touch(root / "deep" / "a" / "b" / "file");
    fs::create_directory_symlink(root / "empty", root / "link-to-empty");
    fs::create_directories(root / "holds-link");
    fs::create_directory_symlink(root / "deep", root / "holds-link" / "deep");
    EXPECT_TRUE(relpath::dir_has_no_files(root / "empty"));
    EXPECT_TRUE(relpath::dir_has_no_files(root / "link-to-empty"));
    EXPECT_FALSE(relpath::dir_has_no_files(root / "hidden"));
    EXPECT_FALSE(relpath::dir_has_no_files(root / "deep"));
    EXPECT_FALSE(relpath::dir_has_no_files(root / "holds-link"));
    EXPECT_FALSE(relpath::dir_has_no_files(root / "missing"));
    EXPECT_FALSE(relpath::dir_has_no_files(root / "hidden" / ".keep"));
}

TEST(Relpath, DownloadNamesAreCleanedAndFitTheCounter) {
    struct Case {
        std::string input;
        std::string result;
    };
    const Case cases[] = {
        {"a/b:c\\d.txt", "a_b_c_d.txt"},
        {"  ..hidden.txt.. ", "hidden.txt"},
        {"..", "attachment"},
        {"...", "attachment"},
        {" ", "attachment"},
        {" . ", "attachment"},
        {"", "attachment"},
        {"tab\there", "tab_here"},
        {"next\u0085line", "next_line"},
        {"\u00a0caf\u00e9\u2003", "caf\u00e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(relpath::sanitize_download_name(c.input), c.result);
    }

    // A long stem is cut at a character boundary so that "stem (9999).ext" still fits 255 bytes.
    std::string stem;
    for (int i = 0; i < 200; ++i) stem += "\u00e9";  // two bytes each
    std::string cut = relpath::sanitize_download_name(stem + ".pdf");
    EXPECT_LE(cut.size() + 7, 255u);
    EXPECT_TRUE(cut.ends_with(".pdf"));
    EXPECT_EQ(cut.size(), 4 + 2 * ((255 - 7 - 4) / 2));
    std::string no_extension = relpath::sanitize_download_name(std::string(300, 'a'));
    EXPECT_EQ(no_extension.size(), 248u);
    std::string huge_extension = relpath::sanitize_download_name("a." + std::string(300, 'b'));
    EXPECT_EQ(huge_extension.size(), 248u);
}

TEST(Relpath, MailDownloadNamesKeepWhatTheSenderWrote) {
    struct Case {
        std::string input;
        std::string result;
    };
    const Case cases[] = {
        {"a/b:c\\d.txt", "a_b:c_d.txt"},
        {"  ..hidden.txt.. ", "  ..hidden.txt.. "},
        {"tab\there", "tab_here"},
        {"", ""},
        {".", "."},
        {"..", ".."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(relpath::keep_download_name(c.input), c.result);
    }
    EXPECT_EQ(relpath::keep_download_name(std::string(300, 'a') + ".pdf").size(), 248u);

    // A name of the folder itself is never a free file: the numbered names start at once.
    const fs::path dir = test::temp_dir("mail-downloads");
    for (const char* name : {"", ".", ".."})
        EXPECT_EQ(relpath::dedup_download_path(dir, name), dir / "attachment (1)");
}

TEST(Relpath, DedupDownloadPathCountsUpAndGivesUpAfter9999) {
    const fs::path dir = test::temp_dir("downloads");
    touch(dir / "a.txt");
    touch(dir / "a (1).txt");
    touch(dir / "archive.tar.gz");
    touch(dir / ".env");
    touch(dir / "README");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(relpath::dedup_download_path(dir, "a.txt"), dir / "a (2).txt");
    EXPECT_EQ(relpath::dedup_download_path(dir, "archive.tar.gz"), dir / "archive.tar (1).gz");
    EXPECT_EQ(relpath::dedup_download_path(dir, ".env"), dir / ".env (1)");
    EXPECT_EQ(relpath::dedup_download_path(dir, "README"), dir / "README (1)");
    EXPECT_EQ(relpath::dedup_download_path(dir, "fresh.pdf"), dir / "fresh.pdf");
    EXPECT_EQ(relpath::dedup_download_path(dir, "dangling"), dir / "dangling");

    const fs::path full = test::temp_dir("full");
    touch(full / "r.pdf");
    for (int n = 1; n <= 9999; ++n) touch(full / ("r (" + std::to_string(n) + ").pdf"));
    try {
        relpath::dedup_download_path(full, "r.pdf");
        ADD_FAILURE() << "no name may be handed out";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no free file name for \"r.pdf\"");
    }
}

// Every rule a caller asks about one path, in one table: the index kind (with and without a
// collection schema on disk, and with a schema that is only a link), junk, the local-only
// reason at the size limits, the offload window and agent skills.
TEST(Classification, PathTable) {
    const fs::path root = test::temp_dir("classify");
    touch(root / "_collection.yaml");
    touch(root / "crm" / "_collection.yaml");
    touch(root / "a" / "records" / "b" / "_collection.yaml");
    fs::create_directories(root / "linked");
    fs::create_symlink(root / "crm" / "_collection.yaml", root / "linked" / "_collection.yaml");

    const std::optional<std::string_view> none;
    constexpr std::uint64_t MD = watcher::MARKDOWN_SIZE_LIMIT;
    constexpr std::uint64_t GIB = watcher::FILE_SIZE_LIMIT;
    constexpr std::uint64_t OFFLOAD = watcher::OFFLOAD_THRESHOLD;
    struct Case {
        const char* path;
        std::uint64_t size;
        FileKind kind;
        bool junk;
        std::optional<std::string_view> reason;
        bool offloaded;
        bool skill;
    };
    const Case cases[] = {
        // Collections, records, views and pages.
        {"records/x.md", 10, FileKind::record(""), false, none, false, false},
        {"notes/records/x.md", 10, FileKind::page(), false, none, false, false},
        {"crm/records/jane.md", 10, FileKind::record("crm"), false, none, false, false},
        {"crm/_views/board.yml", 10, FileKind::view("crm"), false, none, false, false},
        {"crm/_views/board.yaml", 10, FileKind::view("crm"), false, none, false, false},
        {"crm/_views/board.YAML", 10, FileKind::other(), false, none, false, false},
        {"notes/_views/board.yml", 10, FileKind::other(), false, none, false, false},
        {"x/_collection.yaml", 10, FileKind::collection_schema("x"), false, none, false, false},
        {"_collection.yaml", 10, FileKind::collection_schema(""), false, none, false, false},
        {"a/records/b/records/c.md", 10, FileKind::record("a/records/b"), false, none, false, false},
        {"linked/records/a.md", 10, FileKind::page(), false, none, false, false},
        {"linked/_collection.yaml", 10, FileKind::collection_schema("linked"), false, none, false, false},
        {"notes.MD", 10, FileKind::other(), false, none, false, false},
        {".md", 10, FileKind::page(), false, none, false, false},
        {"docs/AGENTS.md", 10, FileKind::other(), false, none, false, false},
        {".pelko/types/person.md", 10, FileKind::other(), false, none, false, false},
        {"", 0, FileKind::other(), false, none, false, false},
        // Agent skills.
        {".agents/skills/review/SKILL.md", 10, FileKind::other(), false, none, false, true},
        {"docs/.agents/x/SKILL.md", 10, FileKind::other(), false, none, false, true},
        {"skills/x/SKILL.md", 10, FileKind::page(), false, none, false, false},
        {"SKILL.md", 10, FileKind::page(), false, none, false, false},
        {".agents/SKILL.md.bak", 10, FileKind::other(), false, none, false, false},
        // Junk.
        {"web/node_modules/x/index.js", 10, FileKind::other(), true, none, false, false},
        {"photos/.DS_Store", 10, FileKind::other(), true, none, false, false},
        {"Thumbs.db", 10, FileKind::other(), true, none, false, false},
        {"a/__pycache__/m.pyc", 10, FileKind::other(), true, none, false, false},
        {".DS_Store/readme.md", 10, FileKind::page(), false, none, false, false},
        {"node_modules", 10, FileKind::other(), false, none, false, false},
        {"Node_Modules/x.js", 10, FileKind::other(), false, none, false, false},
        // Size limits at their boundaries, and the offload window.
        {"notes.md", MD, FileKind::page(), false, none, false, false},
        {"notes.md", MD + 1, FileKind::page(), false, "oversize", false, false},
        {"video.mov", GIB, FileKind::other(), false, none, true, false},
        {"video.mov", GIB + 1, FileKind::other(), false, "oversize", false, false},
        {"clip.mp4", OFFLOAD, FileKind::other(), false, none, false, false},
        {"clip.mp4", OFFLOAD + 1, FileKind::other(), false, none, true, false},
        {"clip.mp4", 6'000'000, FileKind::other(), false, none, true, false},
        {"big.md", 6'000'000, FileKind::page(), false, none, false, false},
        // Secrets and derived folders.
        {".env", 12, FileKind::other(), false, "secret", false, false},
        {"app/.env.production", 12, FileKind::other(), false, "secret", false, false},
        {"deep/er/.env.local", 12, FileKind::other(), false, "secret", false, false},
        {".env", 2'000'000'000, FileKind::other(), false, "oversize", false, false},
        {".envrc", 12, FileKind::other(), false, none, false, false},
        {"env.local", 12, FileKind::other(), false, none, false, false},
        {"app.env", 12, FileKind::other(), false, none, false, false},
        {".env.", 12, FileKind::other(), false, "secret", false, false},
        {"channels/general/transcript.md", 10, FileKind::page(), false, "derived", false, false},
        {"channels", 10, FileKind::other(), false, "derived", false, false},
        {"channelsx/a", 10, FileKind::other(), false, none, false, false},
        {"channels.md", 10, FileKind::page(), false, none, false, false},
        {"docs/channels/x.md", 10, FileKind::page(), false, none, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " (" + std::to_string(c.size) + " bytes)");
        EXPECT_EQ(watcher::classify(root, c.path), c.kind);
        EXPECT_EQ(watcher::is_junk(c.path), c.junk);
        EXPECT_EQ(watcher::local_only_reason(c.path, c.size), c.reason);
        EXPECT_EQ(!c.reason && watcher::in_offload_window(c.path, c.size), c.offloaded);
        EXPECT_EQ(watcher::is_agent_skill_path(c.path), c.skill);
    }
}

TEST(Classification, RecordNeedsTheSchemaFileOnDisk) {
    const fs::path root = test::temp_dir("schema");
    EXPECT_EQ(watcher::classify(root, "records/x.md"), FileKind::page());
    EXPECT_EQ(watcher::classify(root, "crm/_views/board.yml"), FileKind::other());
    fs::create_directories(root / "_collection.yaml");
    EXPECT_EQ(watcher::classify(root, "records/x.md"), FileKind::page()) << "a folder is no schema file";
    fs::remove(root / "_collection.yaml");
    touch(root / "_collection.yaml");
    touch(root / "crm" / "_collection.yaml");
    EXPECT_EQ(watcher::classify(root, "records/x.md"), FileKind::record(""));
    EXPECT_EQ(watcher::classify(root, "crm/_views/board.yml"), FileKind::view("crm"));
}

TEST(Classification, JunkNamesAreTheTenListedNames) {
    for (auto name : watcher::JUNK_DIRS) EXPECT_TRUE(watcher::is_junk_name(name)) << name;
    for (auto name : watcher::JUNK_FILES) EXPECT_TRUE(watcher::is_junk_name(name)) << name;
    for (auto name : {".git", "node_module", ".ds_store", "desktop.ini.bak", "", "venv"}) {
        EXPECT_FALSE(watcher::is_junk_name(name)) << name;
    }
}

TEST(Classification, ProjectSlugIsTheFirstComponent) {
    EXPECT_EQ(watcher::project_slug_of("acme/docs/a.md"), "acme");
    EXPECT_EQ(watcher::project_slug_of("acme"), "acme");
    EXPECT_EQ(watcher::project_slug_of(""), std::nullopt);
    EXPECT_EQ(watcher::project_slug_of("\xff\xfe/a.md"), std::nullopt);
    EXPECT_EQ(watcher::project_slug_of("../a"), "..");
    EXPECT_EQ(watcher::project_slug_of("/a"), "/");
}

TEST(Classification, HumanizeGivesTheLooseForm) {
    struct Case {
        const char* input;
        const char* loose;
    };
    const Case cases[] = {
        {"  My_File--name  ", "my file name"},
        {"__init__", "init"},
        {"a - b", "a b"},
        {"---", ""},
        {"", ""},
        // An em space separates words like any other white space.
        {"Stra\u00dfe\u2003Caf\u00c9", "stra\u00dfe caf\u00e9"},
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // capital sigma, no final form
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},   // full mapping: two characters
        {"tab\tand\u00a0nbsp", "tab and nbsp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(watcher::humanize(c.input), c.loose);
    }
}

}  // namespace
}  // namespace pelko
