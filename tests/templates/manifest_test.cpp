/*
 * Runs JSON texts through the template manifest parser and compares the outcome with a fixed
 * string, so the wording of a refusal is pinned as firmly as the refusal itself. A small helper
 * builds a valid manifest that a case can bend by adding keys or swapping the slug, and
 * error_message turns a parse into its message, or "<no error>" when nothing is thrown. A table
 * takes the rules one by one, a loop then puts hostile values into the fields of a full manifest,
 * and the last test reads back what a successful parse returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/hostile_json.hpp"
#include "templates/templates.hpp"

namespace pelko::test {
namespace {

// A manifest text of the three required keys and whatever else a case adds.
std::string manifest(const std::string& extra, const std::string& slug = "\"notes\"") {
    // The slug is pasted in as raw JSON, so a caller passes its quotation marks and escapes too,
    // and extra has to begin with a comma. The default text is 52 characters long, and the case
    // that appends " x" depends on that: the stray letter lands at column 54, which its expected
    // message names. Changing a default value here changes that number.
    return "{\"slug\": " + slug + ", \"name\": \"Notes\", \"version\": \"1.0\"" + extra + "}";
}

// One row of a table. The expected text is compared with the whole message, not searched for in
// it, so any rewording in the parser shows up here.
struct ManifestCase {
    std::string text;
    std::string expected;  // "<no error>" for a manifest that passes
};

// Each row bends one thing in an otherwise valid manifest, except the one that breaks slug and
// name together to show that the slug is checked first.
TEST(Manifest, EachRuleAcceptsAndRefusesWithItsOwnMessage) {
    // Has to be spelled exactly as error_message reports a call that did not throw.
    const std::string ok = "<no error>";
    // Accepted rows mark how far a rule goes. Versions are checked by character and not by shape,
    // so "..." and "1..2" pass while an empty one fails. App slugs may hold spaces but no
    // capitals, and that includes capitals outside ASCII. An empty color counts as none given. An
    // icon may start or end with a hyphen and may have 32 characters, but not 33. Unknown keys are
    // ignored, both at the top and inside a task, whereas a repeated known key is an error and not
    // a silent overwrite.
    const std::vector<ManifestCase> cases = {
        {manifest(""), ok},
        {manifest("", "\"a\""), ok},
        {manifest("", "\"team-2-notes\""), ok},
        {manifest("", "\"\""), "template.json: slug must be lowercase kebab-case, got \"\""},
        {manifest("", "\"-notes\""), "template.json: slug must be lowercase kebab-case, got \"-notes\""},
        {manifest("", "\"notes-\""), "template.json: slug must be lowercase kebab-case, got \"notes-\""},
        {manifest("", "\"my--notes\""),
         "template.json: slug must be lowercase kebab-case, got \"my--notes\""},
        {manifest("", "\"Notes\""), "template.json: slug must be lowercase kebab-case, got \"Notes\""},
        {manifest("", "\"my_notes\""), "template.json: slug must be lowercase kebab-case, got \"my_notes\""},
        {manifest("", "\"caf\u00e9\""),
         "template.json: slug must be lowercase kebab-case, got \"caf\u00e9\""},
        // The quoted form escapes quotation marks, backslashes and control characters.
        {manifest("", "\"a\\\"b\\\\c\\n\""),
         "template.json: slug must be lowercase kebab-case, got \"a\\\"b\\\\c\\n\""},
        // A bad slug hides a blank name.
        {"{\"slug\": \"A\", \"name\": \" \", \"version\": \"1\"}",
         "template.json: slug must be lowercase kebab-case, got \"A\""},
        {"{\"slug\": \"a\", \"name\": \"  \\t\", \"version\": \"1\"}", "template.json: name is required"},
        {"{\"slug\": \"a\", \"name\": \"A\", \"version\": \"...\"}", ok},
        {"{\"slug\": \"a\", \"name\": \"A\", \"version\": \"1..2\"}", ok},
        {"{\"slug\": \"a\", \"name\": \"A\", \"version\": \"\"}",
         "template.json: version must be digits and dots, got \"\""},
        {"{\"slug\": \"a\", \"name\": \"A\", \"version\": \" 1\"}",
         "template.json: version must be digits and dots, got \" 1\""},
        {"{\"slug\": \"a\", \"name\": \"A\", \"version\": \"1a\"}",
         "template.json: version must be digits and dots, got \"1a\""},
        {"{\"slug\": \"a\", \"name\": \"A\", \"version\": \"1-2\"}",
         "template.json: version must be digits and dots, got \"1-2\""},
        {manifest(", \"apps\": [\"my app\", \"slack\"]"), ok},
        {manifest(", \"apps\": [\"slack\", \"Slack\"]"),
         "template.json: app slugs must be lowercase, got \"Slack\""},
        {manifest(", \"apps\": [\"\"]"), "template.json: app slugs must be lowercase, got \"\""},
        {manifest(", \"apps\": [\"  \"]"), "template.json: app slugs must be lowercase, got \"  \""},
        {manifest(", \"apps\": [\"\u00c9t\u00e9\"]"),
         "template.json: app slugs must be lowercase, got \"\u00c9t\u00e9\""},
        {manifest(", \"tasks\": [{\"title\": \"Plan\", \"extra\": 1}]"), ok},
        {manifest(", \"tasks\": [{\"title\": \" \"}]"), "template.json: a task title is empty"},
        {manifest(", \"color\": \"#abc\""), ok},
        {manifest(", \"color\": \"#A0B1C2\""), ok},
        {manifest(", \"color\": \"\""), ok},
        {manifest(", \"color\": \"#abcd\""), "template.json: color must be #rgb or #rrggbb, got \"#abcd\""},
        {manifest(", \"color\": \"abcdef\""), "template.json: color must be #rgb or #rrggbb, got \"abcdef\""},
        {manifest(", \"color\": \"#abg\""), "template.json: color must be #rgb or #rrggbb, got \"#abg\""},
        {manifest(", \"icon\": \"-trending-\""), ok},
        {manifest(", \"icon\": \"" + std::string(32, 'a') + "\""), ok},
        {manifest(", \"icon\": \"" + std::string(33, 'a') + "\""),
         "template.json: icon must be a kebab-case icon name (e.g. \"trending-up\")"},
        {manifest(", \"icon\": \"Up\""),
         "template.json: icon must be a kebab-case icon name (e.g. \"trending-up\")"},
        {manifest(", \"images\": [\"assets/shot.png\"]"), ok},
        {manifest(", \"images\": [\"shot.png\"]"),
         "template.json: images must be relative assets/ paths, got \"shot.png\""},
        {manifest(", \"images\": [\"/assets/shot.png\"]"),
         "template.json: images must be relative assets/ paths, got \"/assets/shot.png\""},
        {manifest(", \"images\": [\"assets/../template.json\"]"),
         "template.json: images must be relative assets/ paths, got \"assets/../template.json\""},
        {manifest(", \"images\": [\"Assets/shot.png\"]"),
         "template.json: images must be relative assets/ paths, got \"Assets/shot.png\""},
        {manifest(", \"whatever\": {\"any\": null}"), ok},
        // The JSON reader's own failures, each naming the key or the place.
        {manifest(", \"description\": null"), "template.json: invalid type: null, expected a string"},
        {manifest(", \"images\": null"), "template.json: invalid type: null, expected a sequence"},
        {manifest(", \"slug\": \"again\""), "template.json: duplicate field `slug`"},
        {manifest("") + " x",
         "template.json: parse error at line 1, column 54: syntax error while parsing value - invalid "
         "literal; "
         "last read: '\"1.0\"} x'; expected end of input"},
        {manifest("") + " \n\t", ok},
        {"{\"slug\": \"a\", \"name\": \"A\"}", "template.json: missing field `version`"},
        {"[]", "template.json: invalid type: sequence, expected struct TemplateManifest"},
    };
    for (const ManifestCase& c : cases) {
        // The manifest text is printed on a mismatch, since the rows have no names of their own.
        EXPECT_EQ(error_message([&] { templates::parse_manifest(c.text); }), c.expected) << c.text;
    }
}

// Each hostile value in each field of a full manifest: read with its texts made storable, or
// refused by name, never a NUL or a text past its bound kept.
TEST(Manifest, EachHostileValueInEachFieldIsMadeStorableOrRefusedByName) {
    // A manifest with all the fields filled in and valid, so that a refusal in the loop below can
    // only come from the one value swapped in. The braces matter: apps, images and skills become
    // arrays of one string, and tasks an array of one object, which is what the pointers ending in
    // /0 and /0/title rely on.
    const nlohmann::json full = {
        {"slug", "notes"},     {"name", "Notes"}, {"version", "1.0"},  {"description", "D"},
        {"category", "Work"},  {"author", "Ada"}, {"apps", {"slack"}}, {"tasks", {{{"title", "Plan"}}}},
        {"icon", "up"},        {"color", "#abc"}, {"featured", true},  {"images", {"assets/a.png"}},
        {"skills", {"review"}}};
    const std::vector<test::HostileValue> values =
        test::hostile_values(templates::MAX_MANIFEST_TEXT_BYTES, 40);
    // JSON pointers to the places a hostile value goes. For the lists they lead to the first
    // element, so the value lands inside the list and does not replace it.
    const char* fields[] = {"/slug",     "/name",     "/version",       "/description", "/category",
                            "/author",   "/apps/0",   "/tasks/0/title", "/icon",        "/color",
                            "/images/0", "/skills/0", "/featured"};
    for (const char* field : fields) {
        for (const test::HostileValue& value : values) {
            // The checks inside the lambda see only the parsed texts, so this trace is what tells
            // which field and value a failure belongs to.
            SCOPED_TRACE(std::string(field) + " <- " + value.name);
            // A new copy for each value keeps the damage to one field at a time. The name hides
            // the manifest() helper within this loop.
            nlohmann::json manifest = full;
            manifest[nlohmann::json::json_pointer(field)] = test::HOSTILE_SLOT;
            // The value is put in after the dump, as text, because a json object could not carry
            // every malformed spelling through dump() unchanged.
            const std::string text = test::with_raw_value(manifest.dump(), value.json);
            // Both outcomes are allowed. If the parse succeeds, the lambda goes on to inspect what
            // was kept; if it throws, the inspection is skipped and the message is checked
            // afterwards.
            const std::string failure = error_message([&] {
                const templates::TemplateManifest m = templates::parse_manifest(text);
                // Gathers the string fields into one list so that a single loop can check them;
                // featured is a bool and has no text to check.
                std::vector<std::string> texts = {m.slug,     m.name,   m.version, m.description,
                                                  m.category, m.author, m.icon,    m.color};
                texts.insert(texts.end(), m.apps.begin(), m.apps.end());
                texts.insert(texts.end(), m.images.begin(), m.images.end());
                texts.insert(texts.end(), m.skills.begin(), m.skills.end());
                for (const templates::StarterTask& task : m.tasks) texts.push_back(task.title);
                for (const std::string& t : texts) {
                    EXPECT_EQ(t.find('\0'), std::string::npos);
                    // This is the general bound in bytes. The tighter one for the name is covered
                    // by a row of its own below.
                    EXPECT_LE(t.size(), templates::MAX_MANIFEST_TEXT_BYTES);
                }
            });
            if (failure != "<no error>") {
                // Searching backwards from position 0 can match only at the very start, which
                // makes this a prefix test.
                EXPECT_EQ(failure.rfind("template.json: ", 0), 0u) << failure;
            }
        }
    }

    // Exact results for chosen hostile inputs. A name stops at 1000 bytes, while a description may
    // have 65536, so one byte more gives the 65537 in the message. Forty nested arrays exceed the
    // 32 levels even under a key that is otherwise ignored. A NUL or a lone surrogate becomes
    // U+FFFD, the bytes EF BF BD, before the slug rule runs, which is why the slug message shows
    // the replacement and not the original character.
    const std::vector<ManifestCase> cases = {
        {manifest(", \"description\": \"a\\u0000b\""), "<no error>"},
        {"{\"slug\": \"a\", \"name\": \"" + std::string(1001, 'n') + "\", \"version\": \"1\"}",
         "template.json: name is 1001 bytes long, more than the 1000 taken"},
        {manifest(", \"description\": \"" + std::string(templates::MAX_MANIFEST_TEXT_BYTES + 1, 'd') + "\""),
         "template.json: description is 65537 bytes long, more than the 65536 taken"},
        {manifest(", \"whatever\": " + std::string(40, '[') + std::string(40, ']')),
         "template.json: it nests more than 32 levels deep"},
        {manifest("", "\"no\\u0000tes\""),
         "template.json: slug must be lowercase kebab-case, got \"no\xEF\xBF\xBDtes\""},
        {manifest("", "\"no\\uD800tes\""),
         "template.json: slug must be lowercase kebab-case, got \"no\xEF\xBF\xBDtes\""},
    };
    // Only the first 80 characters are printed, as some of these texts are over 64 KiB long.
    for (const ManifestCase& c : cases)
        EXPECT_EQ(error_message([&] { templates::parse_manifest(c.text); }), c.expected)
            << c.text.substr(0, 80);
    // The expected text is split in two because a hex escape takes in as many hex digits as follow
    // it: written in one piece, the letter b would become part of \xBD.
    EXPECT_EQ(templates::parse_manifest(manifest(", \"description\": \"a\\u0000b\\uDC00\"")).description,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

// Covers the values themselves, not the messages: absent keys give empty texts and lists and a
// false flag.
TEST(Manifest, OnlyTheIdentityIsRequiredAndValuesStayAsRead) {
    const templates::TemplateManifest m = templates::parse_manifest(manifest(""));
    EXPECT_EQ(m.slug, "notes");
    EXPECT_EQ(m.version, "1.0");
    EXPECT_TRUE(m.description.empty() && m.apps.empty() && m.tasks.empty() && m.images.empty());
    EXPECT_FALSE(m.featured);
    const templates::TemplateManifest full = templates::parse_manifest(
        manifest(", \"description\": \" d \", \"apps\": [\"my app\"], \"tasks\": [{\"title\": \" Plan \"}],"
                 " \"featured\": true, \"skills\": [\"review\"]"));
    // Surrounding spaces survive here and in the task title. Blank names and titles are refused,
    // but accepted ones are not trimmed.
    EXPECT_EQ(full.description, " d ");
    EXPECT_EQ(full.apps, std::vector<std::string>{"my app"});
    // An ASSERT, because the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(full.tasks.size(), 1u);
    EXPECT_EQ(full.tasks[0].title, " Plan ");
    EXPECT_TRUE(full.featured);
    EXPECT_EQ(full.skills, std::vector<std::string>{"review"});
}

}  // namespace
}  // namespace pelko::test
