/*
 * Checks how links written as [[target|label]] are found in a document's body and properties,
 * resolved to a page, and rewritten when a target changes. Tables of hand-written cases pin single
 * rules, while seeded random input compares the code with slower references: a regular expression
 * for scanning and rewriting, and a full scan of the pages for resolving. The resolution table
 * feeds its links through extraction first, so a change in how targets are cut shows up there too.
 * The tests share helpers but no state.
 */
#include "formats/wikilinks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "formats/relpath.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {
namespace {

using json::Json;

ExtractedLink body_link(std::string target, std::string context) {
    return {std::move(target), std::move(context), std::nullopt};
}

ExtractedLink prop_link(std::string target, std::string context, std::string key) {
    return {std::move(target), std::move(context), std::move(key)};
}

// A random text over the characters the link pattern cares about, so that the scanner is
// checked against a general regular-expression engine on every odd arrangement of them.
std::string random_text(std::mt19937& rng, std::size_t max_length) {
    // Brackets and bars stand twice to weight the draw: six of the nine places are structural, so
    // two characters in three are a bracket or a bar.
    static constexpr std::string_view ALPHABET = "[[]]||ab ";
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += ALPHABET[pick(rng)];
    return text;
}

TEST(WikilinkScanner, FindsWhatTheLinkPatternFinds) {
    // The pattern is compiled from the library's own constant, not from a copy, so scanner and
    // constant cannot drift apart. The comparison needs group 1 to remain the target if the
    // pattern is changed.
    const std::regex pattern{std::string(WIKILINK_RE)};
    std::mt19937 rng(8);
    for (int round = 0; round < 20000; ++round) {
        std::string text = random_text(rng, 24);
        std::vector<std::string> expected;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
             ++it)
            expected.push_back((*it)[1].str());
        std::vector<std::string> found;
        for (auto match : match_wikilinks(text)) found.emplace_back(match);
        ASSERT_EQ(found, expected) << "text: " << text;
    }
}

// Each of the 100000 pieces opens a link and then spoils it with a lone bracket, which puts 700000
// characters before the one real link. A scanner that looked for the next "]]" from every opening
// would cross the rest of the line each time, so its work would grow with the square of the
// length.
TEST(WikilinkScanner, LongLineOfOpenBracketsStillFindsTheLinkAtItsEnd) {
    std::string line;
    for (int i = 0; i < 100000; ++i) line += "[[a|b]x";
    line += "[[end]]";
    auto found = match_wikilinks(line);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "end");
}

TEST(BodyLinks, FollowLinesFencesAndTrimming) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<ExtractedLink> expected;
    };
    // A line that starts, after blanks, with a run of at least three backticks switches the fence
    // and is itself skipped, so "[[OnFence]]" on the closing line yields nothing. In "[[Q]x]]
    // [[R]]" the attempt at Q ends at the lone bracket, yet scanning goes on and finds R. In
    // "[[Plan | Q3|x]]" the first bar cuts, and trimming "Plan " gives "Plan".
    const std::vector<Case> cases = {
        {"two links on an indented line share its trimmed text",
         "   see [[Plan]] and [[  Budget  |money]]   \nnext",
         {body_link("Plan", "see [[Plan]] and [[  Budget  |money]]"),
          body_link("Budget", "see [[Plan]] and [[  Budget  |money]]")}},
        {"empty, blank and label-less links are no links",
         "[[]] [[   ]] [[Plan|]]\n[[Plan|see the plan]]",
         {body_link("Plan", "[[Plan|see the plan]]")}},
        {"a fenced block and its fence lines are skipped",
         "```\n[[Inside]]\n``` [[OnFence]]\n[[After]]",
         {body_link("After", "[[After]]")}},
        {"four backticks with a language open a fence that three close",
         "  ````pelko\n[[Inside]]\n```\n[[After]]",
         {body_link("After", "[[After]]")}},
        {"an unclosed fence runs to the end",
         "[[Before]]\n```\n[[Inside]]",
         {body_link("Before", "[[Before]]")}},
        {"carriage returns before line feeds are not part of the context",
         "[[A]]\r\n[[B]] \r\n",
         {body_link("A", "[[A]]"), body_link("B", "[[B]]")}},
        {"the same link twice gives two links",
         "[[A]]\n[[A]]",
         {body_link("A", "[[A]]"), body_link("A", "[[A]]")}},
        {"inline code is not special", "`[[A]]`", {body_link("A", "`[[A]]`")}},
        {"a closing bracket inside the brackets ends the link attempt",
         "[[Q]x]] [[R]]",
         {body_link("R", "[[Q]x]] [[R]]")}},
        {"a bar splits target and label, and the label may hold more bars",
         "[[Plan | Q3|x]]",
         {body_link("Plan", "[[Plan | Q3|x]]")}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_body_links(c.body), c.expected) << c.name;
}

// Strings inside lists and nested objects are searched too, while numbers, null and booleans give
// nothing. A nested key such as "inner" leaves no trace: its link is reported under "related",
// with only the innermost string as context.
TEST(PropertyLinks, RecurseUnderTheTopLevelKeyInKeyOrder) {
    Json props = Json::parse(R"({
        "zeta": "[[Z]]",
        "related": ["see [[A]]", {"inner": "[[B]]", "n": 3}, null, true],
        "owners": ["[[A]]", "[[B]]"],
        "pair": "  [[A]] and [[ B |b]]  ",
        "count": 5
    })");
    // The blanks at both ends of the "pair" value are trimmed before the key is put in front,
    // while those inside "[[ B |b]]" stay in the context; the target is trimmed separately to "B".
    std::vector<ExtractedLink> expected = {
        prop_link("A", "owners: [[A]]", "owners"),
        prop_link("B", "owners: [[B]]", "owners"),
        prop_link("A", "pair: [[A]] and [[ B |b]]", "pair"),
        prop_link("B", "pair: [[A]] and [[ B |b]]", "pair"),
        prop_link("A", "related: see [[A]]", "related"),
        prop_link("B", "related: [[B]]", "related"),
        prop_link("Z", "zeta: [[Z]]", "zeta"),
    };
    EXPECT_EQ(extract_props_links(props), expected);
}

// A value is taken as one text and not line by line as a body is, so the fence marks hide nothing
// and the context keeps its line breaks.
TEST(PropertyLinks, FencesDoNotApplyInsideValuesAndNonObjectsHoldNone) {
    EXPECT_EQ(extract_props_links(Json::parse(R"({"k": "```\n[[A]]\n```"})")),
              std::vector<ExtractedLink>{prop_link("A", "k: ```\n[[A]]\n```", "k")});
    // A link is filed under a top-level key, and a list at the top has none to give.
    EXPECT_TRUE(extract_props_links(Json::parse(R"(["[[A]]"])")).empty());
    EXPECT_TRUE(extract_props_links(Json()).empty());
}

TEST(DocumentLinks, BodyAndPropertyLinksComeFromTheirOwnPartsOfTheDocument) {
    const std::string text =
        "---\n"
        "id: d1\n"
        "title: \"[[InTitle]]\"\n"
        "aliases: [\"[[InAlias]]\"]\n"
        "related:\n"
        "  - \"[[A]]\"\n"
        "  - owner: \"[[B]]\"\n"
        "---\n"
        "Body [[C]]\n";
    EXPECT_EQ(extract_wikilinks(text), std::vector<ExtractedLink>{body_link("C", "Body [[C]]")});
    EXPECT_EQ(extract_frontmatter_links(text),
              (std::vector<ExtractedLink>{prop_link("A", "related: [[A]]", "related"),
                                          prop_link("B", "related: [[B]]", "related")}));
}

// The key "related" stands twice, which makes the block unreadable, so neither value is picked.
// The block is still kept out of the body, so A and B do not turn up as body links either.
TEST(DocumentLinks, UnreadableFrontMatterYieldsOnlyBodyLinks) {
    const std::string text = "---\nrelated: \"[[A]]\"\nrelated: \"[[B]]\"\n---\n[[C]]\n";
    EXPECT_TRUE(extract_frontmatter_links(text).empty());
    EXPECT_EQ(extract_wikilinks(text), std::vector<ExtractedLink>{body_link("C", "[[C]]")});
}

TEST(DocumentLinks, TextWithoutFrontMatterIsAllBody) {
    EXPECT_EQ(extract_wikilinks("[[A]]\n---\n[[B]]"),
              (std::vector<ExtractedLink>{body_link("A", "[[A]]"), body_link("B", "[[B]]")}));
    EXPECT_TRUE(extract_frontmatter_links("[[A]]").empty());
}

CandidatePage page(std::string doc_id, std::string rel_path, std::optional<std::string> title = std::nullopt,
                   std::vector<std::string> aliases = {}) {
    return {std::move(doc_id), std::move(rel_path), std::move(title), std::move(aliases)};
}

// Each link is written as in a document and goes through extraction first, so that bars and
// brackets in titles are tested the way a reader writes them.
TEST(LinkResolution, PassesDecideInOrderAndTiesGoToTheSmallestPath) {
    struct Case {
        const char* name;
        std::vector<CandidatePage> pages;
        std::string link;
        std::optional<std::string> expected;
    };
    // Passes run title, alias, file name, path suffix, then loose forms, and a later pass counts
    // only when the earlier ones found no page. For "x/ plan.md" the target "plan" differs from
    // the file name " plan", but the path "x/ plan" ends with it, so the suffix pass finds the
    // page. For "[[project-plan]]" the four exact passes fail and the loose form matches. Ties
    // compare whole paths: "a/plan-2.md" sorts before "b/plan.md".
    const std::vector<Case> cases = {
        {"title beats another page's file name, ties by path",
         {page("b", "b/plan.md", "Plan"), page("a2", "a/plan-2.md", "Plan")},
         "[[plan]]",
         "a2"},
        {"a path that prefixes a longer one wins the tie",
         {page("long", "a/plan.md", "Plan"), page("short", "a/plan", "Plan")},
         "[[plan]]",
         "short"},
        {"title beats alias",
         {page("alias", "a.md", "Other", {"Plan"}), page("title", "z.md", "plan")},
         "[[Plan]]",
         "title"},
        {"alias beats file name",
         {page("file", "a/plan.md"), page("alias", "z.md", "X", {" PLAN "})},
         "[[plan]]",
         "alias"},
        {"titles, aliases and targets are trimmed",
         {page("t", "t.md", "  Weekly Plan ")},
         "[[  weekly plan |x]]",
         "t"},
        {"file name without a title", {page("p", "notes/Project Plan.md")}, "[[project plan]]", "p"},
        {"hyphens reach the file name only loosely",
         {page("p", "notes/Project Plan.md")},
         "[[project-plan]]",
         "p"},
        {"underscores reach the file name only loosely",
         {page("p", "notes/Project Plan.md")},
         "[[Project_Plan]]",
         "p"},
        {"a loose title match", {page("w", "w.md", "Weekly planning")}, "[[Weekly-Planning]]", "w"},
        {"a loose alias match", {page("w", "w.md", "X", {"weekly_review"})}, "[[Weekly Review]]", "w"},
        {"every trailing .md goes from the file name", {page("d", "x/draft.md.md")}, "[[draft]]", "d"},
        {"a target written with .md matches no name",
         {page("p", "notes/plan.md", "Plan")},
         "[[notes/plan.md]]",
         std::nullopt},
        {"a title written with .md still matches",
         {page("p", "notes/plan.md", "plan.md")},
         "[[Plan.md]]",
         "p"},
        {"path-anchored target matches by path",
         {page("p", "notes/plan.md", "Something else")},
         "[[notes/plan]]",
         "p"},
        {"path match ignores case",
         {page("p", "Work/Notes/Plan.md", "Something else")},
         "[[notes/PLAN]]",
         "p"},
        {"path suffix has no regard for folder boundaries", {page("p", "notes/plan.md")}, "[[lan]]", "p"},
        {"an upper-case suffix is removed after lower-casing the path",
         {page("p", "notes/Plan.MD", "T")},
         "[[notes/plan]]",
         "p"},
        {"Unicode case", {page("u", "u.md", "ÉCOLE Ünter")}, "[[école ünter]]", "u"},
        {"a decomposed title is reached by its composed name",
         {page("c", "c.md", "Cafe\u0301")},
         "[[Caf\u00E9]]",
         "c"},
        {"a composed alias is reached by a decomposed link",
         {page("c", "c.md", "X", {"Cr\u00E8me"})},
         "[[cre\u0300me]]",
         "c"},
        {"a decomposed file name is reached by its composed name",
         {page("c", "notes/Cafe\u0301.md")},
         "[[caf\u00E9]]",
         "c"},
        {"a decomposed path is reached by a composed suffix",
         {page("c", "Cafe\u0301s/plan.md", "T")},
         "[[caf\u00E9s/plan]]",
         "c"},
        {"loose forms compare composed",
         {page("c", "c.md", "Cafe\u0301 cre\u0300me")},
         "[[Caf\u00E9-Cr\u00E8me]]",
         "c"},
        {"case and normalisation fold together", {page("c", "c.md", "E\u0301COLE")}, "[[\u00E9cole]]", "c"},
        {"compatibility forms stay apart", {page("f", "f.md", "\uFB01le")}, "[[file]]", std::nullopt},
        {"the file name is not trimmed", {page("s", "x/ plan.md")}, "[[plan]]", "s"},
        {"a title holding a bar is reached through the text before the bar",
         {page("bar", "bar.md", "Plan | Q3"), page("plain", "plain.md", "Plan")},
         "[[Plan | Q3]]",
         "plain"},
        {"a title holding a bar alone is not reached",
         {page("bar", "bar.md", "Plan | Q3")},
         "[[Plan | Q3]]",
         std::nullopt},
        {"a title holding a closing bracket cannot be written as a link",
         {page("q", "q.md", "Q]x")},
         "[[Q]x]]",
         std::nullopt},
        {"no match in any pass", {page("p", "notes/plan.md", "Plan")}, "[[Budget]]", std::nullopt},
        {"a target of separators alone does not match untitled pages",
         {page("p", "notes/plan.md")},
         "[[-_-]]",
         std::nullopt},
        {"a link to the source itself resolves like any other",
         {page("self", "self.md", "Me")},
         "[[me]]",
         "self"},
    };
    for (const auto& c : cases) {
        auto links = extract_body_links(c.link);
        ASSERT_LE(links.size(), 1u) << c.name;
        // Stays empty when no link was extracted, so the case "[[Q]x]]" never reaches resolution.
        std::optional<std::string> resolved;
        if (!links.empty()) resolved = resolve_link_target(links[0].target, c.pages);
        EXPECT_EQ(resolved, c.expected) << c.name;
    }
}

// The five passes as a plain scan of every page per target, recomputing each form where it is
// compared, each form lower-cased and composed (NFC): the reference that the prepared candidates
// must agree with.
std::optional<std::string> scan_resolve(std::string_view target, const std::vector<CandidatePage>& pages) {
    // Composing comes last because lower-casing leaves a separate accent separate: a capital E
    // with a combining accent becomes a small e with the same accent, and only composing joins the
    // two.
    auto lower = [](std::string_view text) { return unicode::nfc(unicode::to_lower(text)); };
    auto loose_of = [](std::string_view text) { return unicode::nfc(humanize(text)); };
    auto strip_md = [](std::string text) {
        while (text.ends_with(".md")) text.resize(text.size() - 3);
        return text;
    };
    // Here the suffix is cut before lower-casing, whereas the path pass below lower-cases first.
    // For "notes/Plan.MD" the file name is therefore "plan.md", but the path becomes "notes/plan".
    // Changing either order changes which pages match.
    auto stem_of = [&](const std::string& rel_path) {
        return lower(strip_md(
            rel_path.substr(rel_path.rfind('/') == std::string::npos ? 0 : rel_path.rfind('/') + 1)));
    };
    const std::string key = lower(text::trim(target));
    // Every path ends with the empty string, so an empty key would match all pages in the suffix
    // pass.
    if (key.empty()) return std::nullopt;
    // Only a strictly smaller path replaces the best so far, so of two pages with equal paths the
    // earlier one stays. Paths compare as written, so "A/x" comes before "a/x".
    auto best_of = [&](auto matches) -> std::optional<std::string> {
        const CandidatePage* best = nullptr;
        for (const CandidatePage& page : pages)
            if (matches(page) && (best == nullptr || page.rel_path < best->rel_path)) best = &page;
        if (best == nullptr) return std::nullopt;
        return best->doc_id;
    };
    if (auto found =
            best_of([&](const CandidatePage& p) { return p.title && lower(text::trim(*p.title)) == key; }))
        return found;
    if (auto found = best_of([&](const CandidatePage& p) {
            for (const auto& alias : p.aliases)
                if (lower(text::trim(alias)) == key) return true;
            return false;
        }))
        return found;
    if (auto found = best_of([&](const CandidatePage& p) { return stem_of(p.rel_path) == key; }))
        return found;
    if (auto found =
            best_of([&](const CandidatePage& p) { return strip_md(lower(p.rel_path)).ends_with(key); }))
        return found;
    // Built from the target as given and not from key, since lower-casing first can give a
    // different loose form for a capital sigma.
    const std::string loose = loose_of(target);
    // A target such as "-_-" has an empty loose form. An absent title is read as "" below and has
    // the same form, so without this return every untitled page would match.
    if (loose.empty()) return std::nullopt;
    // Title, file name and aliases rank equally here: a page matching by alias beats one matching
    // by title if its path is smaller.
    return best_of([&](const CandidatePage& p) {
        if (loose_of(p.title.value_or("")) == loose || loose_of(stem_of(p.rel_path)) == loose) return true;
        for (const auto& alias : p.aliases)
            if (loose_of(alias) == loose) return true;
        return false;
    });
}

TEST(LinkResolution, PreparedCandidatesResolveEveryTargetAsAScanOfThePagesDoes) {
    // Few distinct names, so that forms collide within and across pages and passes; the
    // capital sigma tells a humanized title apart from a humanized lower-cased one, and the same
    // names composed and decomposed must meet in every pass.
    const std::vector<std::string> names = {
        "Plan",  " plan ", "PLAN.md", "x y",   "X_Y",         "x-y",       "lan",        "ΣΟΦΟΣ",
        "σοφοσ", "σοφος",  "-_-",     "Ünter", "U\u0308nter", "caf\u00E9", "CAFE\u0301", "x_cafe\u0301"};
    const std::vector<std::string> folders = {"", "a/", "b/", "A/", "a/b/"};
    std::mt19937 rng(132);
    auto pick = [&](const auto& list) {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
    };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    for (int round = 0; round < 300; ++round) {
        std::vector<CandidatePage> pages;
        for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
            CandidatePage candidate;
            // Numbered by position before the page is added, so ids stay distinct even when paths
            // repeat, and the comparison can tell which page won.
            candidate.doc_id = "d" + std::to_string(pages.size());
            // A repeated path makes a tie that the earlier page must win.
            candidate.rel_path = !pages.empty() && chance(10)
                                     ? pages.back().rel_path
                                     : pick(folders) + pick(names) + (chance(80) ? ".md" : "");
            if (chance(70)) candidate.title = pick(names);
            for (int a = std::uniform_int_distribution<int>(0, 2)(rng); a > 0; --a)
                candidate.aliases.push_back(pick(names));
            pages.push_back(std::move(candidate));
        }
        const LinkCandidates prepared(pages);
        // Sixteen names, five folder targets and five odd ones make 26 targets, or 7800
        // comparisons over the 300 rounds.
        std::vector<std::string> targets = names;
        for (const std::string& folder : folders) targets.push_back(folder + "plan");
        // The two blank targets must resolve to nothing. "an" and "Y" equal no name and can match
        // only as the end of a path, and "x  y" with two blanks can match only loosely.
        targets.insert(targets.end(), {"", "  ", "an", "Y", "x  y"});
        for (const std::string& target : targets)
            ASSERT_EQ(prepared.resolve(target), scan_resolve(target, pages))
                << "round " << round << ", target " << target;
    }
}

TEST(Humanize, AsciiTextGetsWhatTheGeneralPathGives) {
    // A no-break space at the end sends a text down the general path and adds nothing to its
    // loose form, so the two sides differ only in the path taken.
    auto general = [](const std::string& text) { return humanize(text + "\u00A0"); };
    std::vector<std::string> texts = {"  My_File--name  ",
                                      "__init__",
                                      "a - b",
                                      "---",
                                      "",
                                      "ABC xyz 09",
                                      "tab\tnew\nline\rfeed\fvertical\vend",
                                      "[[Plan|Q3]] ~!@#$%^&*()"};
    // Starts at 1 because NUL has its own check below, and ends with 0x7F, the last ASCII
    // character. Trying each one alone and between letters adds 254 texts to the eight above.
    for (int c = 1; c < 0x80; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        texts.push_back(std::string("A") + static_cast<char>(c) + "b");
    }
    for (const std::string& text : texts) EXPECT_EQ(humanize(text), general(text)) << text;
    // A NUL is no character of a name: it reads as an invalid byte, as before.
    EXPECT_EQ(humanize(std::string("a\0B", 3)), "a\uFFFDb");
}

// These calls bypass extraction, so resolve_link_target has to trim by itself: " \t " becomes
// empty and finds nothing, while " plan " becomes "plan" and matches the file name.
TEST(LinkResolution, BlankTargetResolvesToNothing) {
    EXPECT_EQ(resolve_link_target(" \t ", {page("p", "p.md")}), std::nullopt);
    EXPECT_EQ(resolve_link_target(" plan ", {page("p", "plan.md")}), "p");
}

TEST(LinkRewriting, RetargetsExactlyTheWrittenTarget) {
    struct Case {
        const char* name;
        std::string text;
        std::string old_target;
        std::string new_target;
        std::string expected;
    };
    // Matching is exact, unlike resolution, so "[[old]]" and "[[ Old ]]" stay as they are.
    // "[[Old|]]" is rewritten although extraction reports no link for it. In "[[Old|a|b[[c]]" the
    // label runs to the closing pair and takes the inner brackets with it. A carriage return
    // before a line feed is dropped, but one at the very end, with no line feed after it, stays.
    const std::vector<Case> cases = {
        {"plain and labelled links", "[[Old]] and [[Old|see here]]", "Old", "New",
         "[[New]] and [[New|see here]]"},
        {"other case and blanks around the target stay", "[[old]] [[ Old ]] [[Older]]", "Old", "New",
         "[[old]] [[ Old ]] [[Older]]"},
        {"an empty label is kept", "[[Old|]]", "Old", "New", "[[New|]]"},
        {"a label may hold bars and brackets", "[[Old|a|b[[c]]", "Old", "New", "[[New|a|b[[c]]"},
        {"a closing bracket right after the target is no link", "[[Old]x]] [[Old]]", "Old", "New",
         "[[Old]x]] [[New]]"},
        {"metacharacters of the old target are literal", "[[C++ (v1.0)?]] [[CCC (v1x0)]]", "C++ (v1.0)?", "C",
         "[[C]] [[CCC (v1x0)]]"},
        {"an old target holding a bracket is matched literally", "[[Q]x]]", "Q]x", "R", "[[R]]"},
        {"the new target is inserted literally", "[[Old]]", "Old", "$1 \\0 &", "[[$1 \\0 &]]"},
        {"path-anchored targets", "[[notes/plan|p]] [[plan]]", "notes/plan", "work/plan",
         "[[work/plan|p]] [[plan]]"},
        {"fenced lines are copied unchanged", "```\n[[Old]]\n``` [[Old]]\n[[Old]]\n", "Old", "New",
         "```\n[[Old]]\n``` [[Old]]\n[[New]]\n"},
        {"line endings become line feeds even without a match", "a\r\n[[x]]\r\n", "Old", "New", "a\n[[x]]\n"},
        {"a last line without a line feed keeps its carriage return", "[[Old]]\r", "Old", "New", "[[New]]\r"},
        {"blank lines survive", "\n\n[[Old]]\n\n", "Old", "New", "\n\n[[New]]\n\n"},
        {"front matter is rewritten too", "---\nid: a\nrelated: \"[[Old]]\"\n---\nbody", "Old", "New",
         "---\nid: a\nrelated: \"[[New]]\"\n---\nbody"},
        {"empty text", "", "Old", "New", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewrite_wikilink(c.text, c.old_target, c.new_target), c.expected) << c.name;
}

TEST(LinkRewriting, ReplacesWhatTheRewritePatternMatches) {
    std::mt19937 rng(80);
    // Brackets and bars at the edge of a target run into the link's own: with "a]" the link reads
    // "[[a]]]", and a rewriter that stopped at the first "]]" would cut it too early.
    for (std::string old_target : {"a", "a]", "|a", "[a"}) {
        std::string escaped;
        for (char c : old_target) {
            // The set covers the special characters these targets hold. A new target with others,
            // such as a dot or a parenthesis, needs them added here.
            if (std::string_view("[]|\\").find(c) != std::string_view::npos) escaped += '\\';
            escaped += c;
        }
        // Group 1 is the optional label with its bar. Without a label it is empty, so "[[a]]"
        // turns into "[[N]]" and "[[a|b]]" into "[[N|b]]".
        const std::regex pattern("\\[\\[" + escaped + R"((\|[^\]]*)?\]\])");
        for (int round = 0; round < 5000; ++round) {
            // The random text has no backticks or line breaks, so fences and line endings play no
            // part and the regular expression alone can be the reference.
            std::string line = random_text(rng, 20);
            std::string expected = std::regex_replace(line, pattern, "[[N$1]]");
            ASSERT_EQ(rewrite_wikilink(line, old_target, "N"), expected) << "line: " << line;
        }
    }
}

TEST(PathAnchoring, NeedsASlashAndMatchesTheEndOfThePath) {
    EXPECT_TRUE(is_path_anchored("work/notes/plan.md", "notes/plan"));
    EXPECT_TRUE(is_path_anchored("work/notes/plan.md", "Notes/Plan"));
    EXPECT_TRUE(is_path_anchored("work/notes/plan.md.md", "work/notes/plan"));
    // The path and the target meet in one normalisation form, as when the link resolved.
    EXPECT_TRUE(is_path_anchored("work/cafe\u0301s/plan.md", "Caf\u00E9s/plan"));
    // The path without its suffix does end in "plan", so the missing slash alone decides here.
    EXPECT_FALSE(is_path_anchored("work/notes/plan.md", "plan"));
    EXPECT_FALSE(is_path_anchored("work/notes/plan.md", "notes/plan.md"));
    EXPECT_FALSE(is_path_anchored("work/notes/plan.md", "other/plan"));
}

// In a LIKE pattern "_" stands for any one character and "%" for any run of them, so an unescaped
// "a_b/%" would also match "axb/". The backslash does the escaping and must therefore be doubled
// itself. Trailing slashes shrink to one, and that slash keeps "docs" from matching
// "docs2/plan.md".
TEST(LikeDirPrefix, EscapesWildcardsAndMatchesOnlyBelowTheFolder) {
    EXPECT_EQ(like_dir_prefix("a_b/"), "a\\_b/%");
    EXPECT_EQ(like_dir_prefix("50%"), "50\\%/%");
    EXPECT_EQ(like_dir_prefix("back\\slash//"), "back\\\\slash/%");
    EXPECT_EQ(like_dir_prefix("docs"), "docs/%");
}

}  // namespace
}  // namespace pelko::watcher
