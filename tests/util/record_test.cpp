/*
 * Drives the record layer in both directions: the FIELDS list of a struct decides how it becomes
 * ordered JSON and how it is read back. The tests compare dumped text and error messages exactly,
 * so key order and wording both count. One table of written cases serves the writing test and the
 * round trip, so a case added there is checked both ways. The reading tests parse strictly first,
 * then build the record, and compare a ReadError from either step in the same way.
 */
#include "util/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json.hpp"

namespace pelko::record {
namespace {

// Nested record used by Note, both alone and in a list. Its two conversions go back to write and
// read, so FIELDS stays the one place that decides its JSON form.
struct Tag {
    std::string label;
    std::optional<std::string> colour;

    static constexpr std::string_view NAME = "Tag";
    static constexpr auto FIELDS = std::tuple{
        field("label", &Tag::label),
        field("colour", &Tag::colour).omit_empty(),
    };
    nlohmann::ordered_json to_json() const { return write(*this); }
    static Tag from_json(const json::Json& value) { return read<Tag>(value); }
};

// One member of each kind the records hold, with each policy.
struct Note {
    std::string id;
    std::optional<std::string> title;        // written as null
    std::optional<std::string> archived_at;  // left out when empty
    // Signed 64 bits: -7 and 9007199254740993 must survive a round trip, while
    // 18446744073709551615 is refused on reading.
    std::int64_t seq = 0;
    bool pinned = false;
    // Unlike `muted`, a null here is an error, "invalid type: null, expected a string"; only
    // absence gives the default.
    std::string status = "active";  // absent: keeps its default
    // The default is true so that a null wrongly read as false would show up in the reader test.
    bool muted = true;              // absent or null: keeps its default
    std::optional<Tag> primary;
    std::vector<Tag> tags;
    std::vector<std::string> aliases;
    std::optional<std::string> edited_at;  // a time: its JSON is the text as it is
    std::string internal;                  // only a row holds it

    // Appears in error texts, as in "expected struct Note", so renaming it changes the expected
    // messages.
    static constexpr std::string_view NAME = "Note";
    // The order of this list is the key order of the written JSON and also the order in which
    // members are checked on reading. Moving an entry changes the expected texts and which of
    // several faults gets reported.
    static constexpr auto FIELDS = std::tuple{
        field("id", &Note::id),
        field("title", &Note::title),
        field("archivedAt", &Note::archived_at).omit_empty(),
        field("seq", &Note::seq),
        field("pinned", &Note::pinned),
        field("status", &Note::status).or_default(),
        field("muted", &Note::muted).or_default_when_null(),
        field("primary", &Note::primary),
        field("tags", &Note::tags),
        field("aliases", &Note::aliases),
        field("editedAt", &Note::edited_at, "edited_at").time(),
        field("internal", &Note::internal, "internal").only_in_rows(),
    };
};

// The same fields, read also from their sequence form.
struct Pair {
    std::string key;
    std::optional<std::string> value;
    static constexpr std::string_view NAME = "Pair";
    // Lets the reader accept an array whose elements match FIELDS by position, so ["k","v"] gives
    // key "k" and value "v". Note has no such line and refuses an array.
    static constexpr Shape SHAPE = Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{field("key", &Pair::key), field("value", &Pair::value)};
};

struct WrittenCase {
    const char* name;
    Note note;
    const char* json;
};

// The last case uses 2^53 + 1. A double cannot hold it and would round it to 9007199254740992, so
// a detour through floating point anywhere would change the text.
const WrittenCase WRITTEN[] = {
    {"empty optionals: null, or left out", Note{.id = "n1", .internal = "never written"},
     R"({"id":"n1","title":null,"seq":0,"pinned":false,"status":"active","muted":true,"primary":null,"tags":[],)"
     R"("aliases":[],"editedAt":null})"},
    {"present values, nested record, list of records and a time",
     Note{.id = "n2",
          .title = "Plan",
          .archived_at = "2026-12-17T02:10:05Z",
          .seq = -7,
          .pinned = true,
          .status = "gone",
          .muted = false,
          .primary = Tag{"a", "red"},
          .tags = {Tag{"b", std::nullopt}, Tag{"c", "blue"}},
          .aliases = {"x", "y"},
          .edited_at = "2026-12-17T02:10:05.123456Z"},
     R"({"id":"n2","title":"Plan","archivedAt":"2026-12-17T02:10:05Z","seq":-7,"pinned":true,)"
     R"("status":"gone","muted":false,"primary":{"label":"a","colour":"red"},"tags":[{"label":"b"},)"
     R"({"label":"c","colour":"blue"}],"aliases":["x","y"],"editedAt":"2026-12-17T02:10:05.123456Z"})"},
    {"an integer beyond a double's exact range", Note{.id = "n3", .seq = 9007199254740993},
     R"({"id":"n3","title":null,"seq":9007199254740993,"pinned":false,"status":"active","muted":true,)"
     R"("primary":null,"tags":[],"aliases":[],"editedAt":null})"},
};

// Texts that hold UUIDs, one required and one optional.
struct Link {
    std::string id;
    std::optional<std::string> parent;
    static constexpr std::string_view NAME = "Link";
    // Reading checks each text as a UUID and lowers its case; `parent` may also be null, since its
    // member is optional.
    static constexpr auto FIELDS = std::tuple{
        field("id", &Link::id).uuid(),
        field("parent", &Link::parent).uuid(),
    };
};

TEST(Record, WritesEveryPolicyInTheListedOrder) {
    // Comparing text rather than parsed trees also catches a changed key order, and a null where
    // the key should be left out.
    for (const WrittenCase& c : WRITTEN) EXPECT_EQ(write(c.note).dump(), c.json) << c.name;
}

TEST(Record, AppendsTheFieldsAfterKeysAlreadyWritten) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = "tag";
    write_into(out, Tag{"a", std::nullopt});
    // Writes into the same object again: `label` exists already, so its value is replaced where it
    // stands, while `colour`, left out by the first tag, is appended. "type" therefore stays in
    // front.
    write_into(out, Tag{"b", "red"});
    EXPECT_EQ(out.dump(), R"({"type":"tag","label":"b","colour":"red"})");
}

TEST(Record, ReadsBackWhatItWrote) {
    for (const WrittenCase& c : WRITTEN) {
        const Note note = read<Note>(json::parse_strict(write(c.note).dump()));
        // Writing the record again compares all JSON members at once, without needing an equality
        // operator on Note.
        EXPECT_EQ(write(note).dump(), c.json) << c.name;
        // The first case sets this member before writing; it must come back empty because the JSON
        // never carried it.
        EXPECT_EQ(note.internal, "") << c.name;
    }
}

TEST(Record, ReaderFailsWithTheStrictReadersTexts) {
    struct Case {
        const char* json;
        const char* error;  // empty: read without error
    };
    // Faults of type and of value have different texts: 1.5 is not an integer at all, "invalid
    // type", while 18446744073709551615 is an integer above the i64 maximum of
    // 9223372036854775807, "invalid value". A fault inside a nested record is reported by its own
    // text, with no path to it.
    const Case cases[] = {
        {R"({"seq":1,"pinned":true,"tags":[],"aliases":[]})", "missing field `id`"},
        {R"({"id":null,"seq":1,"pinned":true,"tags":[],"aliases":[]})",
         "invalid type: null, expected a string"},
        {R"({"id":"n","seq":1.5,"pinned":true,"tags":[],"aliases":[]})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":"n","seq":1,"pinned":"yes","tags":[],"aliases":[]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"n","seq":1,"pinned":true,"status":null,"tags":[],"aliases":[]})",
         "invalid type: null, expected a string"},
        {R"({"id":"n","seq":1,"pinned":true,"muted":"no","tags":[],"aliases":[]})",
         "invalid type: string \"no\", expected a boolean"},
        {R"({"id":"n","seq":1,"pinned":true,"tags":[{"colour":"red"}],"aliases":[]})",
         "missing field `label`"},
        {R"({"id":"n","seq":1,"pinned":true,"tags":{},"aliases":[]})",
         "invalid type: map, expected a sequence"},
        {R"({"id":"n","seq":-1,"pinned":true,"primary":{"label":5},"tags":[],"aliases":[]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"n","seq":1,"pinned":true,"tags":[],"aliases":[null]})",
         "invalid type: null, expected a string"},
        {R"({"id":"n","seq":18446744073709551615,"pinned":true,"tags":[],"aliases":[]})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"id":"n","id":"m","seq":1,"pinned":true,"tags":[],"aliases":[]})", "duplicate field `id`"},
        {R"([1])", "invalid type: sequence, expected struct Note"},
        // Fields are read in their listed order, so the first fault in that order is the one named.
        {R"({"seq":"1","pinned":"yes"})", "missing field `id`"},
        // Absent and null optionals, an absent defaulted member and unlisted keys all read, and a key
        // only a row holds is no JSON key.
        {R"({"id":"n","title":null,"archivedAt":null,"seq":1,"pinned":true,"muted":null,"tags":[],"aliases":[],)"
         R"("extra":1,"internal":5})",
         ""},
    };
    for (const Case& c : cases) {
        // Stays empty when the read succeeds, which is what the last case expects.
        std::string error;
        try {
            const Note note = read<Note>(json::parse_strict(c.json));
            // These three checks run only after a successful read. There `status` was absent,
            // `title` null and `muted` null, so they show the default, the empty optional and the
            // default kept despite null.
            EXPECT_EQ(note.status, "active") << c.json;
            EXPECT_FALSE(note.title) << c.json;
            EXPECT_TRUE(note.muted) << c.json;
        } catch (const json::ReadError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(Record, ReadsUuidFieldsCheckedAndInLowerCase) {
    struct Case {
        const char* json;
        const char* written;  // empty: the read fails with `error`
        const char* error;
    };
    // Upper case input shows the lowering on both members. A malformed text is an invalid value
    // and a number an invalid type, yet both messages name UUID as what was expected.
    const Case cases[] = {
        {R"({"id":"0B9A5C1E-2F3D-4E5F-8A9B-0C1D2E3F4A5B","parent":null})",
         R"({"id":"0b9a5c1e-2f3d-4e5f-8a9b-0c1d2e3f4a5b","parent":null})", ""},
        {R"({"id":"0b9a5c1e-2f3d-4e5f-8a9b-0c1d2e3f4a5b","parent":"FFFFFFFF-2F3D-4E5F-8A9B-0C1D2E3F4A5B"})",
         R"({"id":"0b9a5c1e-2f3d-4e5f-8a9b-0c1d2e3f4a5b","parent":"ffffffff-2f3d-4e5f-8a9b-0c1d2e3f4a5b"})",
         ""},
        {R"({"id":"not-a-uuid"})", "", "invalid value: string \"not-a-uuid\", expected UUID"},
        {R"({"id":7})", "", "invalid type: integer `7`, expected UUID"},
        {R"({"id":"0b9a5c1e-2f3d-4e5f-8a9b-0c1d2e3f4a5b","parent":"x"})", "",
         "invalid value: string \"x\", expected UUID"},
        {R"({"parent":null})", "", "missing field `id`"},
    };
    for (const Case& c : cases) {
        std::string written, error;
        try {
            // Assigned only once read and write have both finished, so a failed read leaves
            // `written` empty.
            written = write(read<Link>(json::parse_strict(c.json))).dump();
        } catch (const json::ReadError& e) {
            error = e.message();
        }
        EXPECT_EQ(written, c.written) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(Record, ReadsTheSequenceFormWhereTheRecordTakesIt) {
    struct Case {
        const char* json;
        const char* written;  // empty: the read fails with `error`
        const char* error;
    };
    // An object may leave out the optional `value`, but an array must have exactly two elements:
    // {"key":"k"} reads, ["k"] does not. Too short and too long give different messages. A bare
    // string is neither form.
    const Case cases[] = {
        {R"(["k","v"])", R"({"key":"k","value":"v"})", ""},
        {R"(["k",null])", R"({"key":"k","value":null})", ""},
        {R"({"key":"k"})", R"({"key":"k","value":null})", ""},
        {R"(["k"])", "", "invalid length 1, expected struct Pair with 2 elements"},
        {R"(["k","v","w"])", "", "invalid length 3, expected fewer elements in array"},
        {R"([null,"v"])", "", "invalid type: null, expected a string"},
        {R"("k")", "", "invalid type: string \"k\", expected struct Pair"},
    };
    for (const Case& c : cases) {
        std::string written;
        std::string error;
        try {
            written = write(read<Pair>(json::parse_strict(c.json))).dump();
        } catch (const json::ReadError& e) {
            error = e.message();
        }
        // Both strings are compared in every case, so a success must leave no error and a failure
        // no written text.
        EXPECT_EQ(written, c.written) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

}  // namespace
}  // namespace pelko::record
