/*
 * Tests the text side of the launch scaffold with no project folder, database or cloud. A
 * challenge is mapped to a category, the category to a template text, and the text is parsed into
 * a Template whose parts feed the overview, the field list and the front matter documents. Parse
 * failures are compared by their message, so the wording of an Error is part of what these tests
 * hold fixed. Each test loops over a table of cases, and the larger texts are made by editing the
 * built-in launch template, so a change to that template can break the edits too.
 */
#include "project_agents/launch_scaffold.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/error.hpp"

namespace pelko::launch_scaffold {
namespace {

// Turns a parse into a comparable string: the Error's message, or "<parsed>" when nothing is
// thrown, so a text that was wrongly accepted shows up as a mismatch. An exception of another type
// passes through and fails the test.
std::string failure_of(std::string_view text) {
    try {
        parse_template(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "<parsed>";
}

// Swaps the first occurrence and leaves later ones. When the anchor is absent it records a failure
// and returns the text unchanged, so an edit that no longer matches the template is reported with
// the anchor itself instead of as a puzzling parse result.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(LaunchTemplates, ChallengesPickTheirTemplateByPlainSubstringsInGroupOrder) {
    // Word boundaries do not count: "partnership" lands in launch, as the "ship" inside it would,
    // and "ideal" in sales, as "deal" would. Order decides when several groups could match: "Hire
    // a sales lead" is hiring although it also speaks of sales.
    const std::pair<const char*, const char*> cases[] = {
        {"", "generic"},
        {"Get fit before summer", "generic"},
        {"Launching our beta by end of August", "launch"},
        {"LAUNCH THE BETA", "launch"},
        {"Grow our partnership program", "launch"},
        {"We go live in May", "launch"},
        {"Hire a sales lead", "hiring"},
        {"Grow the headcount", "hiring"},
        {"Plan the ideal offsite", "sales"},
        {"Hit our quota", "sales"},
        {"Print a poster", "content"},
        {"Start a podcast", "content"},
        {"Run better workshops", "ops"},
        {"Write the runbook", "ops"},
        // Lower-casing is Unicode's; a text in another script holds no keyword.
        {"RELEASE ÉTÉ", "launch"},
        {"Запуск продукта", "generic"},
    };
    for (const auto& [challenge, category] : cases) {
        SCOPED_TRACE(challenge);
        EXPECT_EQ(categorize(challenge), category);
    }
    // A category with no template of its own gets the generic text instead of an error.
    EXPECT_EQ(template_text("nonsense"), template_text("generic"));
}

TEST(LaunchTemplates, EachBuiltInTemplateParsesToItsCollectionRecordsAndTasks) {
    struct Expected {
        const char* category;
        const char* project_name;
        const char* collection;
        const char* view;
        const char* first_field;
        const char* first_task;
    };
    const Expected expected[] = {
        {"launch", "Beta Launch", "milestones", "all", "phase",
         "Lock the launch date and the go/no-go criteria"},
        {"hiring", "Hiring Plan", "candidates", "pipeline", "role",
         "Write the role scorecard and must-have requirements"},
        {"sales", "Sales Pipeline", "deals", "all", "company",
         "Build the target account list and prioritize the top 10"},
        {"content", "Content Engine", "content", "calendar", "piece",
         "Lock the publishing cadence and the primary channel"},
        {"ops", "Ops Improvements", "issues", "all", "process",
         "Map the current process end to end and mark the pain points"},
        {"generic", "My First Project", "items", "all", "item",
         "Break the goal into its first concrete milestones"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.category);
        const std::string_view text = template_text(e.category);
        EXPECT_TRUE(text.starts_with(std::string("# Template: ") + e.category + "\n\n"));
        // The end marker is what closes the last section, so a template that lost it could not be
        // parsed.
        EXPECT_TRUE(text.ends_with("<!-- SECTION: /END -->\n"));
        const Template parsed = parse_template(text);
        EXPECT_EQ(parsed.project_name, e.project_name);
        EXPECT_EQ(parsed.collection_slug, e.collection);
        EXPECT_EQ(parsed.view_slug, e.view);
        // Parsing leaves the name placeholder in place; dress_overview fills it in later.
        EXPECT_TRUE(parsed.overview.starts_with("# «Project name» — Overview\n\n## Goal\n\n"));
        EXPECT_TRUE(parsed.collection_yaml.ends_with("type: longtext\n"));
        EXPECT_TRUE(parsed.view_yaml.starts_with("type: table\n"));
        // The artifact text stops at its full stop with no line feed, unlike the YAML blocks,
        // which keep the one before their closing fence.
        EXPECT_TRUE(parsed.artifact.ends_with("use the exact field names above."));
        // Fatal checks, because front() below needs a task to exist.
        ASSERT_EQ(parsed.records.size(), 6u);
        ASSERT_EQ(parsed.tasks.size(), 5u);
        EXPECT_EQ(parsed.tasks.front(), e.first_task);
        for (const nlohmann::ordered_json& record : parsed.records) {
            // ordered_json keeps the keys as the template wrote them; a sorted object would put
            // another field first for most layouts and lose the column order.
            EXPECT_EQ(record.begin().key(), e.first_field);
            EXPECT_EQ(record["owner"], "You");
            for (const auto& [key, value] : record.items()) {
                // The sales value column is a YAML integer, such as 60000. The other fields must
                // stay strings, date placeholders and blank notes included.
                if (std::string_view(e.category) == "sales" && key == "value") {
                    EXPECT_TRUE(value.is_number_integer()) << value;
                } else {
                    EXPECT_TRUE(value.is_string()) << key;
                }
            }
        }
    }
    const Template launch = parse_template(template_text("launch"));
    // Compared in full because this text is written to _collection.yaml as it stands, and the
    // order of its fields becomes the order of the app's columns.
    EXPECT_EQ(launch.collection_yaml,
              "name: Milestones\n"
              "fields:\n"
              "  - name: phase\n"
              "    type: string\n"
              "  - name: due\n"
              "    type: date\n"
              "  - name: owner\n"
              "    type: string\n"
              "  - name: status\n"
              "    type: select\n"
              "    required: true\n"
              "    options:\n"
              "      - { value: Not started }\n"
              "      - { value: In progress }\n"
              "      - { value: Done }\n"
              "      - { value: Blocked }\n"
              "  - name: notes\n"
              "    type: longtext\n");
    EXPECT_EQ(launch.view_yaml, "type: table\nname: All milestones\nvisibleFields: []\nsort: { due: asc }\n");
    // An ampersand inside a plain YAML scalar is ordinary text; it would mark an anchor only at
    // the start of one.
    EXPECT_EQ(launch.records[1]["phase"], "QA & hardening");
    EXPECT_EQ(launch.records[5]["due"], "«launch date + 1 week»");
    EXPECT_EQ(parse_template(template_text("sales")).records[2]["value"], 60000);
    EXPECT_EQ(parse_template(template_text("generic")).records[1]["notes"], "");
}

TEST(LaunchTemplates, ChangedTemplateTextsFailWithTheSectionAtFault) {
    const std::string launch(template_text("launch"));
    // Sections in another order parse the same.
    const std::string tasks_block =
        launch.substr(launch.find("<!-- SECTION: tasks -->"),
                      launch.find("<!-- SECTION: /END -->") - launch.find("<!-- SECTION: tasks -->"));
    // With the block cut out, the section that stood before tasks runs up to the end marker. Moved
    // in front of naming_hint, tasks is closed by that marker instead, so a section ends at
    // whichever marker follows it.
    std::string reordered = replaced(launch, tasks_block, "");
    reordered =
        replaced(reordered, "<!-- SECTION: naming_hint -->", tasks_block + "<!-- SECTION: naming_hint -->");
    EXPECT_EQ(parse_template(reordered).tasks, parse_template(launch).tasks);

    // An empty message means that just the prefix is checked and the rest of the error text is
    // left free.
    struct Case {
        std::string text;
        std::string message;
    };
    // Without the end marker the last section, tasks, has nothing to close it. A renamed marker
    // makes its section missing under the expected name. The final two rows keep their fences but
    // break the content: losing the dash spoils the list of records, and { a: 1 } is a mapping
    // where a task has to be a string.
    const Case cases[] = {
        {replaced(launch, "<!-- SECTION: /END -->\n", ""), R"(template section "tasks" is not terminated)"},
        {replaced(launch, "<!-- SECTION: artifact -->", "<!-- SECTION: artefact -->"),
         R"(template missing section "artifact")"},
        {replaced(launch, "<!-- SECTION: records -->", "<!-- SECTION: recs -->"),
         R"(template missing section "records")"},
        {replaced(launch, "\n```yaml\n- phase: Feature freeze", "\n- phase: Feature freeze"),
         "section has no ```yaml block"},
        {replaced(launch, "- Schedule the post-launch review and define its success metric\n```",
                  "- Schedule the post-launch review and define its success metric\n"),
         "unterminated ```yaml block"},
        {replaced(launch, "\nBeta Launch\n", "\n  \n\n"), "empty single-line section"},
        {replaced(launch, "- phase: Feature freeze", "phase: Feature freeze"), ""},
        {replaced(launch, "- Lock the launch date and the go/no-go criteria", "- { a: 1 }"), ""},
    };
    for (const Case& c : cases) {
        const std::string message = failure_of(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(message.starts_with("records yaml: ") || message.starts_with("tasks yaml: "))
                << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
    // The loop accepts either prefix for these two edits; here each edit is tied to its own
    // section.
    EXPECT_TRUE(failure_of(replaced(launch, "- phase: Feature freeze", "phase: Feature freeze"))
                    .starts_with("records yaml: "));
    EXPECT_TRUE(failure_of(replaced(launch, "- Lock the launch date and the go/no-go criteria", "- { a: 1 }"))
                    .starts_with("tasks yaml: "));

    // A single-line section gives its first non-blank line; a block keeps the blanks after
    // "```yaml" and loses only the line feeds before its first line.
    const Template multi =
        parse_template(replaced(launch, "\nBeta Launch\n", "\n\n  Beta Launch  \nSecond line\n"));
    EXPECT_EQ(multi.project_name, "Beta Launch");
    // Lines holding just blanks, tabs or a carriage return are passed over, and the chosen line is
    // trimmed at both ends while its inner space stays.
    EXPECT_EQ(first_line("\r\n \t\r\n  x y \r\nz"), "x y");
    EXPECT_EQ(fenced_yaml("intro\n```yaml   \n\na: 1\n```\ntail"), "   \n\na: 1\n");
    // The indent of the first line must survive, since YAML gives it meaning. The blank-filled
    // line before the closing fence is kept as well.
    EXPECT_EQ(fenced_yaml("```yaml\n\n\n  a: 1\n  \n```"), "  a: 1\n  \n");
}

TEST(LaunchTemplates, TheOverviewTakesTheNameAndTheChallengeInTheGoalParagraph) {
    const Template launch = parse_template(template_text("launch"));
    // The launch goal paragraph has two lines. "Ship it" takes the first and the second becomes
    // empty, which is why three line feeds stand before the Outcome heading.
    EXPECT_EQ(dress_overview(launch.overview, "Beta Launch", "  Ship it \n"),
              "# Beta Launch — Overview\n\n## Goal\n\nShip it\n\n\n## Outcome\n\n"
              "- The observable end state — the metric that says \"done\"\n"
              "- The artifact or release that exists at the end\n"
              "- The decision the launch unlocks (go/no-go for GA, next campaign…)\n\n## Plan\n\n"
              "3–5 phases from now to the launch date, each with its rough week. This mirrors the milestone "
              "records\nin the tracker.");
    const Template generic = parse_template(template_text("generic"));
    // The generic paragraph is a single line, so an empty challenge leaves one empty line there:
    // four line feeds from Goal to Outcome.
    EXPECT_TRUE(
        dress_overview(generic.overview, "X", "").starts_with("# X — Overview\n\n## Goal\n\n\n\n## Outcome"));

    // Each placeholder on a line is replaced, and the heading is recognised with blanks around it.
    // A Goal heading followed by nothing, or by blank lines alone, has no paragraph to replace, so
    // the challenge is not inserted.
    const std::pair<const char*, const char*> cases[] = {
        // Only the first "## Goal" counts, carriage returns go, and the line count stays.
        {"a «Project name» «Project name»\r\n  ## Goal  \r\n\r\nold 1\r\nold 2\n\n## Goal\nkeep",
         "a N N\n  ## Goal  \n\nC\n\n\n## Goal\nkeep"},
        {"## Goal", "## Goal"},
        {"no goal here\n«Project name»", "no goal here\nN"},
        {"## Goal\n\n\n", "## Goal\n\n\n"},
    };
    for (const auto& [overview, dressed] : cases) {
        SCOPED_TRACE(overview);
        EXPECT_EQ(dress_overview(overview, "N", "C"), dressed);
    }
}

TEST(LaunchTemplates, TextHelpersShortenLabelAndQuote) {
    const std::string sixty_four(64, 'a');
    // The limit counts characters, not bytes: "éééé" fits in 4 though it takes 8 bytes. The
    // ellipsis comes on top of the limit, as in "one two…" for 7. A first word longer than the
    // limit is cut inside, 64 letters down to 48.
    const std::tuple<std::string, std::size_t, std::string> shortened[] = {
        {"  short \n text ", 48, "short text"},
        {"one two three", 7, "one two…"},
        {"one two three", 13, "one two three"},
        {sixty_four + " b", 48, std::string(48, 'a') + "…"},
        {"éééé ü", 4, "éééé…"},
        {"", 5, ""},
    };
    for (const auto& [text, max, expected] : shortened) {
        SCOPED_TRACE(text);
        EXPECT_EQ(truncate_words(text, max), expected);
    }
    // Hyphens and underscores both split words, and runs of them or ones at the ends make no empty
    // words. Capitals follow full Unicode mapping, so one "ß" grows into "SS".
    const std::pair<const char*, const char*> labels[] = {
        {"milestones", "Milestones"},
        {"publish_date", "Publish Date"},
        {"--a__b-", "A B"},
        {"ßig", "SSig"},
        {"", ""},
    };
    for (const auto& [slug, label] : labels) EXPECT_EQ(title_case(slug), label);

    EXPECT_EQ(field_names_literal(parse_template(template_text("launch")).collection_yaml),
              R"(["phase", "due", "owner", "status", "notes"])");
    // Entries without a string name are skipped: 3 parses as an integer, and the entry holding
    // just a type has no name. When no field list can be read, be it a map, absent or broken YAML,
    // the answer falls back to "title" instead of failing.
    const std::pair<const char*, const char*> literals[] = {
        {"fields:\n  - name: a\"b\\c\n  - name: 3\n  - type: x\n  - name: d\n", R"(["a\"b\c", "d"])"},
        {"fields: {}\n", R"(["title"])"},
        {"name: X\n", R"(["title"])"},
        {"fields: [\n", R"(["title"])"},
    };
    for (const auto& [yaml, literal] : literals) EXPECT_EQ(field_names_literal(yaml), literal);

    // A later value replaces an earlier one in its old place, so id stays first but becomes B, and
    // new keys follow. The key n is quoted because YAML 1.1 readers take a bare n for a boolean.
    // The body's trailing blanks shrink to one line feed.
    EXPECT_EQ(frontmatter_doc({{"id", "A"}, {"title", "T"}}, nlohmann::ordered_json{{"n", 5}, {"id", "B"}},
                              "body \n\n"),
              "---\nid: B\ntitle: T\n'n': 5\n---\n\nbody\n");
    EXPECT_EQ(frontmatter_doc({{"id", "A"}}, std::nullopt, ""), "---\nid: A\n---\n\n\n");
}

}  // namespace
}  // namespace pelko::launch_scaffold
