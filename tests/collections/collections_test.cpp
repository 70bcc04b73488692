/*
 * Checks the rules for field types, collection schemas, records and collection YAML by calling the
 * library on text and JSON held in memory. The field type table comes first because the schema and
 * record checks build on it: a schema is judged by its type names and options, a record by the
 * kind, format and options of each declared field. Several tests run a table of cases, with a
 * trace naming the case that failed. Messages are compared as whole lists, so their wording,
 * number and order are all part of the contract.
 */
#include "formats/collections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::collections {
namespace {

using Messages = std::vector<std::string>;

TEST(FieldTypes, VocabularyHoldsTheElevenTypesWithTheirKindsAndFlags) {
    // The flags tell which check follows the JSON kind: pattern means the text must have a certain
    // format, from_options that the value itself must be an option, and items_from_options that
    // each item of a list must be one.
    struct Case {
        const char* name;
        const char* kind;
        bool pattern;
        bool from_options;
        bool items_from_options;
    };
    const Case cases[] = {
        {"string", "string", false, false, false},    {"longtext", "string", false, false, false},
        {"number", "number", false, false, false},    {"boolean", "boolean", false, false, false},
        {"checkbox", "boolean", false, false, false}, {"date", "string", true, false, false},
        {"datetime", "string", true, false, false},   {"email", "string", true, false, false},
        {"url", "string", true, false, false},        {"select", "string", false, true, false},
        {"multiselect", "array", false, false, true},
    };
    const auto& types = field_types();
    // The table's names are all different, so an equal size together with a successful lookup of
    // each name proves that the two sets are the same. A type added to the vocabulary fails here
    // until the table has it.
    ASSERT_EQ(types.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = types.find(c.name);
        // Stops before the iterator is dereferenced when the name is absent.
        ASSERT_NE(it, types.end());
        EXPECT_EQ(it->second.json_kind, c.kind);
        // The pattern is a pointer and is null for a type without a format, such as "string" or
        // "select".
        EXPECT_EQ(it->second.pattern != nullptr, c.pattern);
        EXPECT_EQ(it->second.from_options, c.from_options);
        EXPECT_EQ(it->second.items_from_options, c.items_from_options);
    }
}

TEST(FieldTypes, BuiltInFileIsTheSharedVocabularyText) {
    Json file = Json::parse(field_types_json());
    EXPECT_EQ(file["version"], 1);
    EXPECT_TRUE(file["comment"].is_string());
    // The doubled backslashes are C++ escapes for single ones in the pattern. In some regex
    // engines a closing $ also matches before a final newline; the cases in the next test refuse
    // such a value.
    EXPECT_EQ(file["fieldTypes"]["date"]["pattern"], "^\\d{4}-\\d{2}-\\d{2}$");
    // Only true flags are written; a missing flag means false.
    EXPECT_FALSE(file["fieldTypes"]["string"].contains("fromOptions"));
}

TEST(FieldTypes, PatternsMatchWithUnicodeDigitsAndWhiteSpaceAndOnlyAtTheVeryEnd) {
    struct Case {
        const char* type;
        std::string value;
        bool matches;
    };
    const Case cases[] = {
        {"date", "2026-06-20", true},
        {"date", "2026-6-20", false},
        {"date", "2026-06-20\n", false},
        {"date", "x2026-06-20", false},
        // Arabic-Indic digits are decimal digits too.
        {"date", "\u0662\u0660\u0662\u0666-\u0660\u0666-\u0662\u0660", true},
        {"datetime", "2026-06-20T10:30", true},
        {"datetime", "2026-06-20T10:30:15", true},
        {"datetime", "2026-06-20T10:30Z", true},
        {"datetime", "2026-06-20T10:30:15+02:00", true},
        {"datetime", "2026-06-20T10:30-05:00", true},
        {"datetime", "2026-06-20 10:30", false},
        {"datetime", "2026-06-20T10:30+0200", false},
        {"datetime", "2026-06-20T10:30Z\n", false},
        {"email", "ana@example.org", true},
        {"email", "ana@example", false},
        {"email", "a@b@example.org", false},
        {"email", "ana maria@example.org", false},
        // No-break space, next line and vertical tab are white space as well.
        {"email", "ana\u00a0maria@example.org", false},
        {"email", "ana\u0085@example.org", false},
        {"email", "ana\v@example.org", false},
        {"email", "ana@example.org\n", false},
        {"url", "https://example.org/a?b=c", true},
        {"url", "http://x", true},
        {"url", "ftp://example.org", false},
        {"url", "https://exa mple.org", false},
        {"url", "https://example.org\u3000", false},
        {"url", "https://example.org\n", false},
    };
    for (const Case& c : cases) {
        // dump() writes a newline or vertical tab as an escape, so the failing value can be read
        // in the trace.
        SCOPED_TRACE(std::string(c.type) + " " + Json(c.value).dump());
        EXPECT_EQ(matches_pattern(field_types().at(c.type), c.value), c.matches);
    }
}

TEST(FieldTypes, ReservedNamesAreTheTenExactNames) {
    // The comparison is exact: "Title" and "ID" differ by case and "title " by a trailing space,
    // so all three are free for use as field names.
    for (const char* name :
         {"id", "type", "title", "aliases", "archived", "created", "updated", "icon", "icon_color", "props"})
        EXPECT_TRUE(is_reserved_field_name(name)) << name;
    for (const char* name : {"Title", "ID", "name", "prop", "title "})
        EXPECT_FALSE(is_reserved_field_name(name)) << name;

    Json fields = Json::parse(R"([{"name":"status"},{"name":"title"},{"type":"string"},{"name":"props"}])");
    // The result keeps the order of the fields. The entry without a name is passed over rather
    // than reported.
    EXPECT_EQ(reserved_field_names(fields), (Messages{"title", "props"}));
}

TEST(FieldTypes, FieldOptionsTakeOnlyTextValuesOfOptionObjects) {
    Json field = Json::parse(
        R"({"options":[{"value":"a","color":"red"},"b",{"value":3},{"label":"c"},{"value":"d"}]})");
    // Two of the five options count: "b" is plain text and not an object, 3 is not text, and the
    // object with only a label has no value.
    EXPECT_EQ(field_options(field), (Messages{"a", "d"}));
    // Options that are an object instead of an array, or are absent, give an empty list and no
    // error.
    EXPECT_TRUE(field_options(Json::parse(R"({"options":{"value":"a"}})")).empty());
    EXPECT_TRUE(field_options(Json::parse(R"({})")).empty());
}

TEST(SchemaValidation, MessagesFollowTheFieldsInOrder) {
    struct Case {
        const char* name;
        const char* schema;
        Messages messages;
    };
    // One field can give two messages, the reserved name before the type: "title" of type
    // "heading" gives both. A missing name is shown as "?", and a type that is missing or not text
    // leaves the end of "unknown type: " blank. Options count only as objects with a value, so a
    // multiselect with ["a","b"] is told that it requires options. Fields that are absent or not
    // an array give no message at all.
    const Case cases[] = {
        {"no fields", R"({"name":"Books"})", {}},
        {"fields not an array", R"({"fields":{"name":"a"}})", {}},
        {"not an object", R"([1,2])", {}},
        {"every type valid",
         R"({"fields":[{"name":"a","type":"string"},{"name":"b","type":"longtext"},{"name":"c","type":"number"},
            {"name":"d","type":"boolean"},{"name":"e","type":"checkbox"},{"name":"f","type":"date"},
            {"name":"g","type":"datetime"},{"name":"h","type":"email"},{"name":"i","type":"url"},
            {"name":"j","type":"select","options":[{"value":"x"}]},
            {"name":"k","type":"multiselect","options":[{"value":"x"}],"required":true}]})",
         {}},
        {"unknown type", R"({"fields":[{"name":"a","type":"text"}]})", {"a: unknown type: text"}},
        {"missing name and type", R"({"fields":[{}]})", {"?: unknown type: "}},
        {"name not text",
         R"({"fields":[{"name":5,"type":"string"},{"name":"title","type":7}]})",
         {"title: reserved name (cannot be a field)", "title: unknown type: "}},
        {"reserved name with known type",
         R"({"fields":[{"name":"title","type":"string"}]})",
         {"title: reserved name (cannot be a field)"}},
        {"reserved name with unknown type",
         R"({"fields":[{"name":"title","type":"heading"}]})",
         {"title: reserved name (cannot be a field)", "title: unknown type: heading"}},
        {"reserved names are case-sensitive", R"({"fields":[{"name":"Title","type":"string"}]})", {}},
        {"select without options",
         R"({"fields":[{"name":"s","type":"select"}]})",
         {"s: select requires options"}},
        {"select with empty options",
         R"({"fields":[{"name":"s","type":"select","options":[]}]})",
         {"s: select requires options"}},
        {"multiselect with plain string options",
         R"({"fields":[{"name":"m","type":"multiselect","options":["a","b"]}]})",
         {"m: multiselect requires options"}},
        {"duplicate names not reported",
         R"({"fields":[{"name":"a","type":"string"},{"name":"a","type":"number"}]})",
         {}},
        {"several fields",
         R"({"fields":[{"name":"id","type":"select"},{"name":"ok","type":"url"},{"type":"geo"}]})",
         {"id: reserved name (cannot be a field)", "id: select requires options", "?: unknown type: geo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_schema(Json::parse(c.schema)), c.messages);
    }
}

// One field named "f" of the given type (and options), checked against one value of it.
TEST(RecordValidation, EachFieldTypeChecksKindFormatAndOptions) {
    struct Case {
        const char* field;
        const char* value;
        Messages messages;
    };
    // The JSON kind is judged first and a wrong kind ends the check: 20260620 for a date gives
    // only "expected type string", with no word on the format. A list gives one message however
    // many items are wrong, so ["c","d",2] yields a single "item not in options". A missing or
    // non-text type is read as "string" here, although validate_schema reports the same field as
    // an unknown type.
    const Case cases[] = {
        {R"({"type":"string"})", R"("anything")", {}},
        {R"({"type":"string"})", R"(5)", {"f: expected type string"}},
        {R"({})", R"(true)", {"f: expected type string"}},
        {R"({"type":7})", R"("text")", {}},
        {R"({"type":"longtext"})", R"(["a"])", {"f: expected type string"}},
        {R"({"type":"number"})", R"(3)", {}},
        {R"({"type":"number"})", R"(2.5)", {}},
        {R"({"type":"number"})", R"(-1)", {}},
        {R"({"type":"number"})", R"("3")", {"f: expected type number"}},
        {R"({"type":"boolean"})", R"(false)", {}},
        {R"({"type":"checkbox"})", R"("true")", {"f: expected type boolean"}},
        {R"({"type":"date"})", R"("2026-06-20")", {}},
        {R"({"type":"date"})", R"("2026-6-20")", {"f: invalid format"}},
        {R"({"type":"date"})", R"(20260620)", {"f: expected type string"}},
        {R"({"type":"datetime"})", R"("2026-06-20 10:30")", {"f: invalid format"}},
        {R"({"type":"email"})", R"("not an address")", {"f: invalid format"}},
        {R"({"type":"url"})", R"("https://example.org")", {}},
        {R"({"type":"geo"})", R"("52.1,4.3")", {"f: unknown field type: geo"}},
        {R"({"type":"select","options":[{"value":"a"},{"value":"b"}]})", R"("b")", {}},
        {R"({"type":"select","options":[{"value":"a"},{"value":"b"}]})",
         R"("B")",
         {"f: value not in options"}},
        {R"({"type":"select","options":[]})", R"("a")", {"f: value not in options"}},
        {R"({"type":"select","options":["a"]})", R"("a")", {"f: value not in options"}},
        {R"({"type":"select","options":[{"value":"a"}]})", R"(["a"])", {"f: expected type string"}},
        {R"({"type":"multiselect","options":[{"value":"a"},{"value":"b"}]})", R"(["b","a"])", {}},
        {R"({"type":"multiselect","options":[{"value":"a"},{"value":"b"}]})",
         R"(["a",1])",
         {"f: item not in options"}},
        {R"({"type":"multiselect","options":[{"value":"a"},{"value":"b"}]})",
         R"(["c","d",2])",
         {"f: item not in options"}},
        {R"({"type":"multiselect","options":[{"value":"a"}]})", R"("a")", {"f: expected type array"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value);
        Json field = Json::parse(c.field);
        // The case texts leave out the name, which is added here; that is why each expected
        // message begins with "f:".
        field["name"] = "f";
        // Json::array makes the list explicit, since braces around a single Json value may be
        // taken as a copy of that value.
        Json schema = {{"fields", Json::array({field})}};
        Json data = {{"f", Json::parse(c.value)}};
        EXPECT_EQ(validate_record(schema, data), c.messages);
    }
}

TEST(RecordValidation, NullEmptyTextAndEmptyListAreNeverErrors) {
    Json schema = {{"fields", Json::array()}};
    // The schema is built from the vocabulary itself, so a newly added type is covered without a
    // change here.
    for (const auto& [name, type] : field_types()) {
        Json field = {{"name", name}, {"type", name}};
        // The only option is "a", so the empty text is not among the options and must be let
        // through before they are looked at.
        if (type.from_options || type.items_from_options)
            field["options"] = Json::parse(R"([{"value":"a"}])");
        schema["fields"].push_back(field);
    }
    // Even an unknown type stays silent while its field is unset; with a real value it gives
    // "unknown field type: geo".
    schema["fields"].push_back({{"name", "odd"}, {"type", "geo"}});
    for (const char* unset : {"null", R"("")", "[]"}) {
        SCOPED_TRACE(unset);
        Json data = Json::object();
        // Each unset value goes into every field whatever its kind, so a number holding "" and a
        // date holding [] must pass as well.
        for (const Json& field : schema["fields"])
            data[field["name"].get<std::string>()] = Json::parse(unset);
        EXPECT_EQ(validate_record(schema, data), Messages{});
    }
}

TEST(RecordValidation, WholeRecordRules) {
    // The second field has no name, so no key of a record can belong to it, and it adds no message
    // in any case below.
    const Json schema = Json::parse(R"({"fields":[
        {"name":"pages","type":"number"},
        {"type":"number"},
        {"name":"isbn","type":"string"},
        {"name":"shelf","type":"select","options":[{"value":"top"}]}]})");
    struct Case {
        const char* name;
        Json schema;
        const char* data;
        Messages messages;
    };
    // Messages follow the schema and not the record: the keys come as shelf, isbn, pages but are
    // reported as pages, isbn, shelf. Whether the record is an object is settled before the
    // schema's fields matter, so 3 is refused even under an empty schema. A null record is refused
    // too, unlike a null field.
    const Case cases[] = {
        {"not an object", schema, R"(["pages"])", {"record is not an object"}},
        {"null record", schema, R"(null)", {"record is not an object"}},
        {"undeclared keys ignored", schema, R"({"pages":12,"colour":{"deep":[1]},"title":5})", {}},
        {"absent fields ignored", schema, R"({})", {}},
        {"messages in schema order",
         schema,
         R"({"shelf":"low","isbn":9,"pages":"many"})",
         {"pages: expected type number", "isbn: expected type string", "shelf: value not in options"}},
        {"schema without fields", Json::parse(R"({"name":"x"})"), R"({"pages":"many"})", {}},
        {"schema fields not an array", Json::parse(R"({"fields":"pages"})"), R"({"pages":"many"})", {}},
        {"record not an object under a schema without fields",
         Json::object(),
         R"(3)",
         {"record is not an object"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_record(c.schema, Json::parse(c.data)), c.messages);
    }
}

TEST(RecordFrontmatterSplit, DisplayKeysAreTrimmedTextsAndReservedKeysAreDropped) {
    Json frontmatter = Json::parse(R"({
        "id": "01JD6TAVL1NDESKT0PC11ENT00", "type": "book", "title": "  Dune \t", "aliases": ["D"],
        "archived": true, "created": "2026-01-01", "updated": "2026-02-01", "icon": "   ",
        "icon_color": 4, "props": {"a": 1}, "pages": 412, "tags": ["sf"], "Title": "kept"})");
    // All ten reserved keys leave the data, whether or not their value can be used. The title
    // loses its surrounding white space, the icon is blank once trimmed and the icon color is a
    // number, so the last two count as absent. "Title" is not reserved and stays.
    RecordFrontmatter split = split_record_frontmatter(frontmatter);
    EXPECT_EQ(split.title, "Dune");
    EXPECT_EQ(split.icon, std::nullopt);
    EXPECT_EQ(split.icon_color, std::nullopt);
    EXPECT_EQ(split.data, Json::parse(R"({"pages":412,"tags":["sf"],"Title":"kept"})"));
}

TEST(RecordFrontmatterSplit, NonObjectGivesNothing) {
    // An array is not searched for an object inside it, so its title is not found. The data is an
    // empty object in each case, never null.
    for (const char* text : {"null", R"("title: x")", R"([{"title":"x"}])"}) {
        RecordFrontmatter split = split_record_frontmatter(Json::parse(text));
        EXPECT_EQ(split.title, std::nullopt) << text;
        EXPECT_EQ(split.data, Json::object()) << text;
    }
}

TEST(CollectionFile, YamlIsReadByTheSharedRules) {
    Json schema = parse_collection_yaml(
        "name: Books\n"
        "archived: yes\n"
        "fields:\n"
        "  - name: done\n"
        "    type: checkbox\n"
        "  - name: shelf\n"
        "    type: select\n"
        "    options:\n"
        "      - value: \"true\"\n");
    // Only true and false are booleans; a quoted value is text.
    EXPECT_EQ(schema["archived"], "yes");
    EXPECT_EQ(schema["fields"][1]["options"][0]["value"], "true");
    // The option counts because its quoted value is text; field_options would pass over a boolean,
    // just as it passes over 3.
    EXPECT_EQ(validate_schema(schema), Messages{});
}

TEST(CollectionFile, InvalidYamlAndDuplicateKeysGiveAnEmptyMapping) {
    // Bad input is answered with an empty object, not an exception, so a caller cannot tell it
    // from a file without keys. A duplicate key inside one field voids the whole file, not only
    // that field.
    EXPECT_EQ(parse_collection_yaml("name: [unclosed\n"), Json::object());
    EXPECT_EQ(parse_collection_yaml("name: a\nname: b\n"), Json::object());
    EXPECT_EQ(parse_collection_yaml("fields:\n  - name: a\n    name: b\n"), Json::object());
}

// Schema and view texts that once hung the reader or filled memory are invalid YAML like any other.
TEST(CollectionFile, HostileYamlGivesAnEmptyMapping) {
    // Each level lists the one before it ten times, so level 5 stands for 10^5 copies of 19,000
    // characters, 1.9 billion in all, from a text of roughly 19,000 characters. Expanding the
    // aliases would fill memory.
    std::string anchored = "t: &l0 '" + std::string(19'000, 'x') + "'\n";
    for (int level = 1; level <= 5; ++level) {
        anchored += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        // Builds "*l0, *l0, ..." with a comma before each alias but the first.
        for (int i = 0; i < 10; ++i) anchored += (i ? ", *l" : "*l") + std::to_string(level - 1);
        anchored += "]\n";
    }
    // A comma cannot begin a plain YAML value, whether it is the whole text or follows a valid
    // line.
    for (const std::string& text : {std::string(","), std::string("fields: []\n,\n"), anchored}) {
        // Only the start is shown, because the last text is thousands of characters long.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_EQ(parse_collection_yaml(text), Json::object());
    }
}

// Values that once made the e-mail pattern backtrack for seconds: each is refused at once
// with the field's "invalid format" message, while an address of the longest allowed
// length is still taken.
TEST(RecordValidation, LongValuesAreJudgedWithoutBacktracking) {
    const std::string run(100'000, 'a');
    struct Case {
        std::string name;
        std::string value;
        bool valid;
    };
    // The limit is tested from both sides: "@example.org" has 12 characters, so 242 letters before
    // it make 254, the longest accepted address, and 243 make 255. The other values are long runs
    // that lack a part an address needs, or repeat the at sign.
    const Case cases[] = {
        {"no at sign", run, false},
        {"no dot after the at sign", "a@" + run, false},
        {"dots without an at sign", std::string(50'000, '.') + "a", false},
        {"many at signs", std::string(50'000, '@'), false},
        {"an address past 254 characters", run + "@example.org", false},
        {"254 characters", std::string(242, 'a') + "@example.org", true},
        {"255 characters", std::string(243, 'a') + "@example.org", false},
    };
    const Json schema = Json::parse(R"({"fields":[{"name":"f","type":"email"},{"name":"u","type":"url"}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = validate_record(schema, Json{{"f", c.value}, {"u", "https://" + c.value}});
        if (c.valid)
            EXPECT_TRUE(messages.empty());
        else
            EXPECT_EQ(messages, std::vector<std::string>{"f: invalid format"});
    }
}

}  // namespace
}  // namespace pelko::collections
