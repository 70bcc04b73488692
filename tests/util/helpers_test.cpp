/*
 * Tests the small helpers for atomic file replacement, hex, SHA-256, percent encoding, terminal
 * text and clocks. The tests share no state: those that touch the disk work in temporary folders
 * of their own, and the rest compare results in memory. Most are tables run through one loop,
 * often checking a second route to the same answer, such as decoding what was just encoded. The
 * file tests and the clock test are sequences instead, where later checks rely on what earlier
 * steps left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/percent.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace pelko {
namespace {

TEST(AtomicFile, ReplacementsGoThroughATemporaryAndCanKeepWhatExists) {
    namespace fs = std::filesystem;
    // The link's target sits in a second folder, so a write that followed the link would show
    // there, and the listing at the end sees just what the replacements left.
    const fs::path folder = test::temp_dir("atomic-file");
    const fs::path outside = test::temp_dir("atomic-file-outside") / "target.txt";
    test::write_file(outside, "outside\n");
    fs::create_symlink(outside, folder / "link.txt");

    // A replacement puts the bytes in place of a link, never through it.
    EXPECT_FALSE(atomic_file::try_replace(folder / "link.txt", "new\n"));
    // The replacement returns a failure or nothing, so a false result above means success. The
    // name now holds a regular file, and the old target keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(folder / "link.txt"));
    EXPECT_EQ(test::read_file(folder / "link.txt"), "new\n");
    EXPECT_EQ(test::read_file(outside), "outside\n");

    // Below an open folder; keeping what exists refuses a file or a link and leaves it as it was.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The calls below resolve their names against this descriptor, so going on without a valid one
    // would test nothing.
    ASSERT_TRUE(fd);
    atomic_file::Options keep;
    keep.keep_existing = true;
    // With keep_existing set, a name that is still free is written as usual.
    EXPECT_FALSE(atomic_file::try_replace_at(fd.get(), "fresh.txt", "fresh\n", keep));
    EXPECT_EQ(test::read_file(folder / "fresh.txt"), "fresh\n");
    // The comparison is exact, mode 0644: an extra execute or group write bit fails it as surely
    // as a missing read bit.
    EXPECT_EQ(fs::status(folder / "fresh.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                                  fs::perms::group_read |
                                                                  fs::perms::others_read);
    fs::create_symlink(outside, folder / "kept.txt");
    // A link counts as existing whatever it points to. The refusal comes at the Install step with
    // EEXIST, so the caller can tell "already there" from a failed write.
    const auto refused = atomic_file::try_replace_at(fd.get(), "kept.txt", "x", keep);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->step, atomic_file::Failure::Step::Install);
    EXPECT_EQ(refused->code, EEXIST);
    EXPECT_TRUE(fs::is_symlink(folder / "kept.txt"));
    EXPECT_EQ(test::read_file(outside), "outside\n");
    // The same refusal for a regular file, the one written above, whose first content must
    // survive.
    EXPECT_TRUE(atomic_file::try_replace_at(fd.get(), "fresh.txt", "again\n", keep));
    EXPECT_EQ(test::read_file(folder / "fresh.txt"), "fresh\n");

    // No temporary file stays behind, whatever the outcome.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted before comparing. It
    // does list hidden names, which is why a forgotten temporary would be caught here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "kept.txt", "link.txt"}));
}

// The temporary file a kill leaves is told apart by its name alone, and as an earlier run's by
// its age; a name as long as a name may be still gets a temporary of its own.
TEST(AtomicFile, ATemporaryIsKnownByItsNameAndALeftOneByItsAge) {
    namespace fs = std::filesystem;
    // The accepted form is a dot, a name that is not empty, ".pelko-" and exactly six letters or
    // digits, with nothing after them.
    const struct {
        std::string name;
        bool temporary;
    } names[] = {
        {".note.md.pelko-Ab12Z9", true},
        {".a.pelko-000000", true},
        {".pelko-abcdef", false},          // no file's name before the mark
        {"note.md.pelko-Ab12Z9", false},   // not hidden
        {".note.md.pelko-Ab12Z", false},   // five letters
        {".note.md.pelko-Ab1-Z9", false},  // not a letter
        {".note.md.Ab12Z9", false},        // another writer's form
        {".note.md.pelko-Ab12Z9.md", false},
    };
    for (const auto& each : names)
        EXPECT_EQ(atomic_file::is_temporary_name(each.name), each.temporary) << each.name;

    const fs::path folder = test::temp_dir("atomic-file-stale");
    // The whole name with the mark would be too long: the temporary carries it cut before the
    // character that straddles the cut, never through it.
    const std::string long_name = std::string(240, 'n') + "\u00e9" + std::string(10, 'x') + ".md";
    // 240 + 2 + 10 + 3 bytes, the accented letter taking two. 255 bytes is the usual limit for one
    // file name, so no room is left for a mark.
    ASSERT_EQ(long_name.size(), 255u);
    EXPECT_FALSE(atomic_file::try_replace(folder / long_name, "long\n"));
    EXPECT_EQ(test::read_file(folder / long_name), "long\n");
    // A folder at a path of the same stem refuses the rename, and the failure names the temporary.
    const std::string folder_name = std::string(240, 'n') + "\u00e9" + std::string(10, 'y') + ".md";
    // The folder is given content so that a file cannot be renamed over it. Its name differs from
    // the long one above just after the cut, so both lead to a temporary with the same stem.
    fs::create_directories(folder / folder_name / "inside");
    const auto refused = atomic_file::try_replace(folder / folder_name, "again\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->step, atomic_file::Failure::Step::Install);
    const std::string temporary = fs::path(refused->temporary).filename().string();
    // Dot, stem, mark and six random characters make 254. A limit of 255 would leave 241 bytes for
    // the stem, but byte 241 is the first half of the two-byte letter, so the stem stops at 240.
    EXPECT_EQ(temporary.size(), 1u + 240 + 7 + 6) << temporary;
    EXPECT_TRUE(temporary.starts_with("." + std::string(240, 'n') + ".pelko-")) << temporary;
    EXPECT_TRUE(atomic_file::is_temporary_name(temporary));

    // Three files that separate the two conditions: the first has the form and the age, the second
    // has the form but is new, the third has the age but not the form.
    const fs::path left = folder / ".note.md.pelko-Ab12Z9";
    const fs::path fresh = folder / ".other.md.pelko-Cd34Y8";
    const fs::path old_plain = folder / ".note.md.Ab12Z9";
    for (const fs::path& path : {left, fresh, old_plain}) test::write_file(path, "half");
    const fs::file_time_type before_this_run = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(left, before_this_run);
    fs::last_write_time(old_plain, before_this_run);
    EXPECT_TRUE(atomic_file::is_stale_temporary(left));
    EXPECT_FALSE(atomic_file::is_stale_temporary(fresh)) << "one this run may be writing";
    EXPECT_FALSE(atomic_file::is_stale_temporary(old_plain));
    // A folder is not stale even with a fitting name and an old time. The time is set after
    // creation, which would otherwise stamp it as new.
    fs::create_directory(folder / ".dir.pelko-Ef56X7");
    fs::last_write_time(folder / ".dir.pelko-Ef56X7", before_this_run);
    EXPECT_FALSE(atomic_file::is_stale_temporary(folder / ".dir.pelko-Ef56X7"));
}

TEST(Hex, EncodesInTheCaseAskedAndReadsDigitsOfEitherCase) {
    EXPECT_EQ(hex::encode(""), "");
    // The length is passed because the text starts with a zero byte, which would end a plain C
    // string at once. Bytes below 0x10 must keep their leading zero.
    EXPECT_EQ(hex::encode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(hex::encode(std::string_view("\x00\x0f\xa5\xff", 4), hex::Case::Upper), "000FA5FF");
    EXPECT_EQ(hex::encode("\xC3\xA9"), "c3a9");
    for (char c : std::string_view("0123456789abcdefABCDEF")) EXPECT_GE(hex::value(c), 0) << c;
    EXPECT_EQ(hex::value('a'), 10);
    EXPECT_EQ(hex::value('F'), 15);
    // Mostly the neighbours of the valid ranges: '/' and ':' enclose the digits, '@' and '`' come
    // just before 'A' and 'a', and 'g' and 'G' just after the last hex letters.
    for (char c : std::string_view("gG/:@` z")) EXPECT_EQ(hex::value(c), -1) << c;
}

TEST(Sha256, KnownVectorsWholeAndInPieces) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-byte text is a padding edge: one marker byte and the 8-byte length bring it to 65,
    // one more than a 64-byte block holds, so a second block is needed. The million letters fill
    // 15,625 blocks exactly.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256::hex_digest(c.input), c.digest);
        EXPECT_EQ(hex::encode(sha256::digest(c.input).data(), sha256::DIGEST_SIZE), c.digest);
        // Fed in uneven pieces, the digest is the same.
        sha256::Hasher hasher;
        std::string_view rest = c.input;
        // Pieces grow as 1, 4, 13, 40, 121 and so on, so they do not line up with the 64-byte
        // blocks. The 56-byte text goes in as 1, 4, 13 and the remaining 38. An empty input makes
        // no update call and must still give the digest of nothing.
        for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
            std::size_t take = std::min(piece, rest.size());
            hasher.update(rest.substr(0, take));
            rest.remove_prefix(take);
        }
        EXPECT_EQ(hasher.hex_digest(), c.digest);
    }
}

TEST(Percent, EncodesAndDecodesUrlAndFormText) {
    struct Case {
        std::string_view text;
        const char* component;  // unreserved marks kept
        const char* strict;     // letters and digits only
        const char* form;
    };
    // The row of marks shows how the three forms differ: the component form keeps '~' and escapes
    // '*', the form encoding does the reverse, and the strict form escapes both.
    const Case cases[] = {
        {"", "", "", ""},
        {"aZ09", "aZ09", "aZ09", "aZ09"},
        {"a b", "a%20b", "a%20b", "a+b"},
        {"-._~*", "-._~%2A", "%2D%2E%5F%7E%2A", "-._%7E*"},
        {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f", "a%2Fb%3Fc%3Dd%26e%23f", "a%2Fb%3Fc%3Dd%26e%23f"},
        {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9", "caf%C3%A9"},
        {std::string_view("\0%+", 3), "%00%25%2B", "%00%25%2B", "%00%25%2B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent::encode(c.text, percent::UNRESERVED_MARKS), c.component);
        EXPECT_EQ(percent::encode(c.text), c.strict);
        EXPECT_EQ(percent::form_encode(c.text), c.form);
        EXPECT_EQ(percent::decode(c.component), c.text);
        EXPECT_EQ(percent::form_decode(c.form), c.text);
    }
}

TEST(Percent, DecodingLeavesWhatIsNoEscapeAsItStands) {
    struct Case {
        const char* text;
        const char* decoded;
        const char* form_decoded;
    };
    // After a '%' that starts no escape, reading goes on with the very next character. In "%%41"
    // the first '%' stays and the second begins "%41", giving "%A". In form text a '+' becomes a
    // space, but one that came from "%2B" stays a plus.
    const Case cases[] = {
        {"%zz", "%zz", "%zz"},
        {"%", "%", "%"},
        {"100%", "100%", "100%"},
        {"%4", "%4", "%4"},
        {"%4g%41", "%4gA", "%4gA"},
        {"%%41", "%A", "%A"},
        {"%c3%A9", "\xC3\xA9", "\xC3\xA9"},
        {"a+b%2B", "a+b+", "a b+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent::decode(c.text), c.decoded) << c.text;
        EXPECT_EQ(percent::form_decode(c.text), c.form_decoded) << c.text;
    }
    EXPECT_EQ(percent::form_encode("a b&c=d/\xC3\xA9*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
    EXPECT_EQ(percent::form_decode("a+b%26c%3Dd%2F%C3%A9"), "a b&c=d/\xC3\xA9");
}

TEST(TerminalControls, AreStrippedAndEverythingElseStays) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape takes in as many hex digits as follow: "\x1B"
    // joined to "7a" would be one oversized escape. The C1 row shows that U+009B is dropped as a
    // character but does not open a sequence, so "31m" stays. U+00A0, just past that range, is
    // kept.
    const Case cases[] = {
        {"plain text, tab and line feed", "a\tb\nc d", "a\tb\nc d"},
        {"colours", "\x1B[2m2025-01-01\x1B[0m \x1B[1;31mERROR\x1B[0m boom", "2025-01-01 ERROR boom"},
        {"cursor moves and private modes", "\x1B[2K\x1B[1G\x1B[?25lstep\x1B[?25h", "step"},
        {"a CSI with intermediates", "a\x1B[1 qb", "ab"},
        {"a title ended by BEL", "\x1B]0;codex\x07ready", "ready"},
        {"a link ended by ST", "see \x1B]8;;https://x.example\x1B\\here\x1B]8;;\x1B\\ now", "see here now"},
        {"device control and application strings", "a\x1BPq#0\x1B\\b\x1B_app\x1B\\c", "abc"},
        {"other escape sequences",
         "\x1B"
         "7a\x1B"
         "8\x1B(Bb\x1B=c\x1B"
         "c",
         "abc"},
        {"carriage return, backspace, bell, NUL and DEL",
         std::string("10%\r20%\x08!\x07\x7F", 11) + std::string("\0z", 2), "10%20%!z"},
        {"C1 controls in UTF-8",
         "a\xC2\x9B"
         "31mb\xC2\x85"
         "c",
         "a31mbc"},
        {"other UTF-8 stays", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xC2\xA0",
         "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xC2\xA0"},
        {"a CSI cut by the end", "done\x1B[38;5", "done"},
        {"a string cut by the end", "done\x1B]0;tit", "done"},
        {"a lone ESC at the end", "done\x1B", "done"},
        {"a broken CSI keeps the byte that broke it", "a\x1B[31\nb", "a\nb"},
        {"an ESC inside a string starts a sequence of its own", "\x1B]0;t\x1B[31mred", "red"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::strip_terminal_controls(c.in), c.out);
    }
}

TEST(Clock, ManualClockMovesByWaitsAndAdvancesAndCanBeInstalled) {
    auto manual = std::make_shared<clock::ManualClock>();
    manual->set_unix_seconds(1'800'000'000);
    const auto start = manual->now();
    std::mutex mutex;
    std::condition_variable condition;
    {
        std::unique_lock lock(mutex);
        // The condition stays false, so the wait times out. No real time needs to pass: the manual
        // clock moves forward by the five minutes itself.
        EXPECT_FALSE(manual->wait_for(lock, condition, std::chrono::minutes(5), [] { return false; }));
        // The condition already holds, so the clock does not move, though the hour asked for is
        // still recorded among the waits.
        EXPECT_TRUE(manual->wait_for(lock, condition, std::chrono::hours(1), [] { return true; }));
    }
    manual->advance(std::chrono::seconds(2));
    // 300 seconds from the wait that timed out plus 2 from the advance. The hour of the satisfied
    // wait is not in the sum.
    EXPECT_EQ(manual->now() - start, std::chrono::seconds(302));
    EXPECT_EQ(manual->unix_seconds(), 1'800'000'302);
    EXPECT_EQ(manual->waits(),
              (std::vector<std::chrono::milliseconds>{std::chrono::minutes(5), std::chrono::hours(1)}));

    {
        clock::Scoped installed(manual);
        EXPECT_EQ(clock::current(), manual);
    }
    // The end of the block took the manual clock out again. The next check alone would not prove
    // it, since the manual time of 1,800,000,302 would pass it too.
    EXPECT_NE(clock::current(), manual);
    EXPECT_GT(clock::current()->unix_seconds(), 1'600'000'000);
}

}  // namespace
}  // namespace pelko
