/*
 * Checks glob matching and gitignore-style rules against tables of inputs and expected answers.
 * The pattern tests call glob::matches directly, in Path mode, where a star stops at a slash, or
 * in Text mode, where a slash is an ordinary character. The rule tests first parse a whole ignore
 * text and then ask the resulting rules about single paths. The last test feeds long runs of stars
 * to both, so a matcher that tries split after split shows up as a hang.
 */
#include "util/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelko {
namespace {

using glob::Mode;
using glob::Verdict;

TEST(Glob, MatchesWithGitRules) {
    struct Case {
        const char* pattern;
        const char* text;
        bool path_mode_match;
        bool text_mode_match;
    };
    const Case cases[] = {
        {"*.md", "notes.md", true, true},
        {"*.md", "docs/notes.md", false, true},
        {"*.md", ".md", true, true},
        {"*.md", "notes.MD", false, false},
        {"?.txt", "a.txt", true, true},
        {"?.txt", "/.txt", false, true},
        {"?.txt", "ab.txt", false, false},
        {"a/*/c", "a/b/c", true, true},
        {"a/*/c", "a/b/x/c", false, true},
        {"a/*", "a/", true, true},
        {"**/foo", "foo", true, false},
        {"**/foo", "x/y/foo", true, true},
        {"a/**/b", "a/b", true, false},
        {"a/**/b", "a/x/y/b", true, true},
        {"a/**", "a/x/y", true, true},
        {"a**b", "a/x/b", false, true},
        {"a**b", "axxb", true, true},
        {"**", "any/thing/at/all", true, true},
        {"[abc].md", "b.md", true, true},
        {"[!abc].md", "b.md", false, false},
        {"[^abc].md", "d.md", true, true},
        {"[a-c]x", "bx", true, true},
        {"[a-c]x", "dx", false, false},
        {"[]]x", "]x", true, true},
        {"[a-]x", "-x", true, true},
        {"[[:digit:]]*", "7up", true, true},
        {"[[:upper:]]*", "abc", false, false},
        {"a[/]b", "a/b", false, true},
        {"[abc", "a", false, false},
        {"\\*x", "*x", true, true},
        {"\\*x", "ax", false, false},
        {"x\\", "x", false, false},
        {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
        {"", "", true, true},
        {"", "a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob::matches(c.pattern, c.text, Mode::Path), c.path_mode_match);
        EXPECT_EQ(glob::matches(c.pattern, c.text, Mode::Text), c.text_mode_match);
    }
}

TEST(IgnoreRules, FollowGitignoreSyntax) {
    // Order matters here: "!keep.log" must follow "*.log" to win the file back. A trailing slash
    // limits a rule to folders, a leading or inner slash ties it to the root, and unescaped
    // trailing spaces and the carriage return are dropped.
    const auto rules = glob::IgnoreRules::parse(
        "# a comment\n"
        "\n"
        "*.log\n"
        "!keep.log\n"
        "build/\n"
        "/top.txt\n"
        "docs/*.pdf\n"
        "\\#hash\n"
        "\\!bang\n"
        "trailing   \n"
        "escaped\\ \n"
        "**/cache/**\n"
        "crlf.tmp\r\n");
    struct Case {
        const char* path;
        bool is_dir;
        Verdict verdict;
    };
    const Case cases[] = {
        {"a.log", false, Verdict::Ignore},       {"deep/er/a.log", false, Verdict::Ignore},
        {"keep.log", false, Verdict::Include},   {"sub/keep.log", false, Verdict::Include},
        {"build", true, Verdict::Ignore},        {"src/build", true, Verdict::Ignore},
        {"build", false, Verdict::None},         {"top.txt", false, Verdict::Ignore},
        {"sub/top.txt", false, Verdict::None},   {"docs/a.pdf", false, Verdict::Ignore},
        {"x/docs/a.pdf", false, Verdict::None},  {"docs/sub/a.pdf", false, Verdict::None},
        {"#hash", false, Verdict::Ignore},       {"# a comment", false, Verdict::None},
        {"!bang", false, Verdict::Ignore},       {"trailing", false, Verdict::Ignore},
        {"escaped ", false, Verdict::Ignore},    {"escaped", false, Verdict::None},
        {"a/cache/b/c", false, Verdict::Ignore}, {"crlf.tmp", false, Verdict::Ignore},
        {"notes.md", false, Verdict::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rules.check(c.path, c.is_dir), c.verdict);
    }
}

TEST(IgnoreRules, LaterRuleWins) {
    // The wide pattern comes last here and takes a.txt back from the exception above it.
    const auto rules = glob::IgnoreRules::parse("!a.txt\n*.txt\n");
    EXPECT_EQ(rules.check("a.txt", false), Verdict::Ignore);
    // A final negation gives Include, which differs from the None of a path that no rule mentions.
    const auto negated_dir = glob::IgnoreRules::parse("out/\n!out/\n");
    EXPECT_EQ(negated_dir.check("out", true), Verdict::Include);
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Patterns whose stars once made matching try every split of the text, exponential in the
// number of stars; each now answers at once, and still rightly.
TEST(Glob, ManyStarsMatchWithoutTryingEverySplit) {
    const std::string deep = "a/b/c/d/e/f/g/h/i/j/name.txt";
    struct Case {
        std::string pattern;
        std::string text;
        bool path_mode_match;
    };
    // "*a" forty times against 200 letters leaves an enormous number of ways to place the stars,
    // and the missing "b" would make a naive search try them before giving up.
    const Case cases[] = {
        {repeated("**/", 40) + "name.txt", deep, true},
        {repeated("**/", 40) + "other.txt", deep, false},
        {repeated("**/", 40) + "x/**", deep, false},
        {"a/" + repeated("**/", 40) + "j/*.txt", deep, true},
        {repeated("*/**/", 20) + "*.md", deep, false},
        {repeated("**/a", 40), repeated("a/", 60) + "b", false},
        {repeated("*a", 40) + "b", repeated("a", 200), false},
        {repeated("[a-z]*", 40) + "!", repeated("abc", 100), false},
        {repeated("**/", 10'000) + "name.txt", deep, true},
        {repeated("*", 100'000), repeated("a", 1'000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40) + " ~ " + c.text.substr(0, 40));
        EXPECT_EQ(glob::matches(c.pattern, c.text, Mode::Path), c.path_mode_match);
    }
    const auto rules =
        glob::IgnoreRules::parse(repeated("**/", 40) + "j/\n" + repeated("**/", 40) + "*.log\n");
    EXPECT_EQ(rules.check("a/b/c/d/e/f/g/h/i/j", true), Verdict::Ignore);
    // The file lies below the ignored folder j, yet the verdict is None: check judges the path it
    // is given and does not carry over the verdict on a folder above it.
    EXPECT_EQ(rules.check(deep, false), Verdict::None);
    EXPECT_EQ(rules.check("a/b/c/d/e/f/g/h/i/j/k.log", false), Verdict::Ignore);
}

}  // namespace
}  // namespace pelko
