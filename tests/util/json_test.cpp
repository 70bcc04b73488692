/*
 * Tests the JSON layer: strict parsing, typed reads, the wording of errors, and writing strings.
 * Input text goes through parse_strict, the value through a typed read, a variant read or an
 * ObjectReader, and a failure at either stage is a ReadError whose message is compared word for
 * word. Small helpers turn both outcomes into one string, so a table row can expect a value or a
 * reason. Changing the wording of a message therefore breaks these tables, even where the
 * behaviour stays the same.
 */
#include "util/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/json_nul.hpp"
#include "util/unicode.hpp"

namespace pelko::json {
namespace {

// The value a read gave, as JSON text, so one table can hold results of every type.
template <class T>
Json form(const T& value) {
    // The fallback for types that Json can be built from directly, among them std::array and Json
    // itself. The more specialised overloads below win for optionals, vectors and maps.
    return Json(value);
}
template <class T>
Json form(const std::optional<T>& value) {
    // Declared before the vector overload on purpose: for standard library types a template body
    // finds just the overloads already declared, and the table reads vectors of optionals.
    return value ? form(*value) : Json(nullptr);
}
template <class T>
Json form(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list print as [], where a default Json would
    // print null.
    Json array = Json::array();
    for (const auto& item : items) array.push_back(form(item));
    return array;
}
template <class T>
Json form(const std::map<std::string, T>& entries) {
    // Starting from an explicit object makes an empty map print as {} rather than null.
    Json object = Json::object();
    for (const auto& [key, value] : entries) object[key] = form(value);
    return object;
}

using Reading = std::string (*)(const Json&);

// A read of T: the result as JSON text, or "error: " and the reason.
template <class T>
std::string outcome(const Json& value) {
    // Just ReadError becomes text. Another kind of exception leaves the function and fails the
    // test, so a library exception slipping through a read is noticed.
    try {
        return form(read<T>(value)).dump();
    } catch (const ReadError& e) {
        return "error: " + e.message();
    }
}

// The function pointer carries the type to read: a row names outcome<bool> or outcome<int>, and
// one loop can run rows of unrelated types.
struct ReadCase {
    const char* input;
    Reading read;
    const char* expected;
};

const ReadCase READ_CASES[] = {
    // Booleans.
    {"true", outcome<bool>, "true"},
    {"5", outcome<bool>, "error: invalid type: integer `5`, expected a boolean"},
    {"-3", outcome<bool>, "error: invalid type: integer `-3`, expected a boolean"},
    {R"("abc")", outcome<bool>, R"(error: invalid type: string "abc", expected a boolean)"},
    {"{}", outcome<bool>, "error: invalid type: map, expected a boolean"},
    {"null", outcome<bool>, "error: invalid type: null, expected a boolean"},
    // Strings, with the received text in its quoted debug form.
    {R"("a\"b\n")", outcome<std::string>, R"("a\"b\n")"},
    {"null", outcome<std::string>, "error: invalid type: null, expected a string"},
    {"true", outcome<std::string>, "error: invalid type: boolean `true`, expected a string"},
    {"[1]", outcome<std::string>, "error: invalid type: sequence, expected a string"},
    {"1.5", outcome<std::string>, "error: invalid type: floating point `1.5`, expected a string"},
    {R"("tab\there")", outcome<int>, R"(error: invalid type: string "tab\there", expected i32)"},
    // Integers and floats are kept apart.
    {"1.5", outcome<std::int64_t>, "error: invalid type: floating point `1.5`, expected i64"},
    {"1.0", outcome<std::int64_t>, "error: invalid type: floating point `1.0`, expected i64"},
    {"1e2", outcome<std::int64_t>, "error: invalid type: floating point `100.0`, expected i64"},
    {R"("5")", outcome<std::int32_t>, R"(error: invalid type: string "5", expected i32)"},
    // Every integer type is range checked, parsed non-negative values being unsigned.
    {"-1", outcome<std::uint32_t>, "error: invalid value: integer `-1`, expected u32"},
    {"4294967295", outcome<std::uint32_t>, "4294967295"},
    {"4294967296", outcome<std::uint32_t>, "error: invalid value: integer `4294967296`, expected u32"},
    {"255", outcome<std::uint8_t>, "255"},
    {"300", outcome<std::uint8_t>, "error: invalid value: integer `300`, expected u8"},
    {"-128", outcome<std::int8_t>, "-128"},
    {"-129", outcome<std::int8_t>, "error: invalid value: integer `-129`, expected i8"},
    {"-32768", outcome<std::int16_t>, "-32768"},
    {"32768", outcome<std::int16_t>, "error: invalid value: integer `32768`, expected i16"},
    {"65535", outcome<std::uint16_t>, "65535"},
    {"65536", outcome<std::uint16_t>, "error: invalid value: integer `65536`, expected u16"},
    {"-2147483649", outcome<std::int32_t>, "error: invalid value: integer `-2147483649`, expected i32"},
    {"2147483648", outcome<std::int32_t>, "error: invalid value: integer `2147483648`, expected i32"},
    {"-9223372036854775808", outcome<std::int64_t>, "-9223372036854775808"},
    {"9223372036854775807", outcome<std::int64_t>, "9223372036854775807"},
    {"9223372036854775808", outcome<std::int64_t>,
     "error: invalid value: integer `9223372036854775808`, expected i64"},
    {"-1", outcome<std::uint64_t>, "error: invalid value: integer `-1`, expected u64"},
    {"18446744073709551615", outcome<std::uint64_t>, "18446744073709551615"},
    {"18446744073709551615", outcome<long long>,
     "error: invalid value: integer `18446744073709551615`, expected i64"},
    // Beyond u64 the number is read as a float, as serde's reader does.
    {"18446744073709551616", outcome<std::uint64_t>,
     "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
    // An integer is accepted where a float is expected.
    {"1", outcome<double>, "1.0"},
    {"-7", outcome<double>, "-7.0"},
    {"1.5", outcome<double>, "1.5"},
    {"18446744073709551615", outcome<double>, "1.8446744073709552e+19"},
    {"true", outcome<double>, "error: invalid type: boolean `true`, expected f64"},
    {"0.25", outcome<float>, "0.25"},
    {R"("1.5")", outcome<float>, R"(error: invalid type: string "1.5", expected f32)"},
    // Any value reads as Json.
    {R"([1,{"a":null},"s"])", outcome<Json>, R"([1,{"a":null},"s"])"},
    // Optional: null is nullopt, anything else is read as the inner type.
    {"null", outcome<std::optional<std::string>>, "null"},
    {R"("x")", outcome<std::optional<std::string>>, R"("x")"},
    {"5", outcome<std::optional<std::string>>, "error: invalid type: integer `5`, expected a string"},
    // Lists: the first failing element's reason is the list's.
    {"[1,2,3]", outcome<std::vector<int>>, "[1,2,3]"},
    {"[]", outcome<std::vector<int>>, "[]"},
    {"{}", outcome<std::vector<int>>, "error: invalid type: map, expected a sequence"},
    {"[1,null,true]", outcome<std::vector<int>>, "error: invalid type: null, expected i32"},
    {R"(["a",null])", outcome<std::vector<std::optional<std::string>>>, R"(["a",null])"},
    {"[[1],[2,3]]", outcome<std::vector<std::vector<std::uint8_t>>>, "[[1],[2,3]]"},
    // Fixed sizes.
    {"[1,2]", outcome<std::array<int, 2>>, "[1,2]"},
    {"[1,2,3]", outcome<std::array<int, 2>>, "error: invalid length 3, expected 2"},
    {"[1]", outcome<std::array<int, 2>>, "error: invalid length 1, expected 2"},
    {"null", outcome<std::array<int, 2>>, "error: invalid type: null, expected a sequence"},
    // Maps.
    {R"({"b":2,"a":1})", outcome<std::map<std::string, std::uint8_t>>, R"({"a":1,"b":2})"},
    {"[]", outcome<std::map<std::string, int>>, "error: invalid type: sequence, expected a map"},
    {R"({"a":"x"})", outcome<std::map<std::string, int>>, R"(error: invalid type: string "x", expected i32)"},
};

TEST(JsonRead, GivesTheValueOrTheSerdeReason) {
    for (const auto& c : READ_CASES) {
        // Parsing happens outside outcome, so a refusal by parse_strict is not taken for the
        // read's reason: it escapes and fails the test.
        EXPECT_EQ(c.read(parse_strict(c.input)), c.expected) << "input " << c.input;
    }
}

// Values built in code rather than parsed: a non-negative number may then be stored
// signed, and is range checked and named the same way.
TEST(JsonRead, BuiltValuesOfEitherIntegerKindAreRangeChecked) {
    // Json(5) is built from an int and stored as signed, while the parser stores a 5 as unsigned.
    // The read has to accept both.
    EXPECT_EQ(read<std::uint32_t>(Json(5)), 5u);
    EXPECT_EQ(outcome<std::uint8_t>(Json(300)), "error: invalid value: integer `300`, expected u8");
    EXPECT_EQ(outcome<std::uint32_t>(Json(std::int64_t{-1})),
              "error: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(outcome<bool>(Json(5)), "error: invalid type: integer `5`, expected a boolean");
    // This value does not fit a signed 64-bit integer. Converting before checking would turn it
    // into -1, and the message would name the wrong number.
    EXPECT_EQ(outcome<std::int64_t>(Json(std::numeric_limits<std::uint64_t>::max())),
              "error: invalid value: integer `18446744073709551615`, expected i64");
    // The largest i16, stored as unsigned: the limit itself must still pass.
    EXPECT_EQ(read<std::int16_t>(Json(std::uint64_t{32767})), 32767);
}

TEST(JsonUnexpected, NamesEachKindOfValue) {
    // Includes values that JSON text cannot give, such as NaN, infinity and byte arrays, since a
    // Json built in code can hold them. A whole float keeps its ".0" so it cannot be mistaken for
    // an integer, and negative zero keeps its sign.
    const std::pair<Json, const char*> cases[] = {
        {Json(nullptr), "null"},
        {Json(false), "boolean `false`"},
        {Json(5), "integer `5`"},
        {Json(5u), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(100.0), "floating point `100.0`"},
        {Json(-0.0), "floating point `-0.0`"},
        {Json(0.1 + 0.2), "floating point `0.30000000000000004`"},
        {Json(123456.789), "floating point `123456.789`"},
        {Json(1e-7), "floating point `0.0000001`"},
        {Json(-2.5e-3), "floating point `-0.0025`"},
        {Json(1e21), "floating point `1000000000000000000000.0`"},
        {Json(std::nan("")), "floating point `NaN`"},
        {Json(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
        {Json("a\"b"), R"(string "a\"b")"},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
        {Json::binary({1, 2}), "byte array"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(unexpected(value), expected) << value.dump();
}

// Floats are written out in full, never with an exponent, as serde shows them.
TEST(JsonUnexpected, LargeFloatsAreWrittenInFull) {
    // The short digits are padded with zeros instead of spelling out the exact binary value: a 1,
    // then 300 zeros, then ".0".
    EXPECT_EQ(unexpected(Json(1e300)), "floating point `1" + std::string(300, '0') + ".0`");
    // The smallest positive double. Its one digit stands at the 324th decimal place, after 323
    // zeros.
    EXPECT_EQ(unexpected(Json(5e-324)), "floating point `0." + std::string(323, '0') + "5`");
}

TEST(JsonInvalidType, ThrowsTheCombinedReason) {
    try {
        invalid_type(Json(5), "struct Session");
        // Reached if the call returns without throwing, which would otherwise let the test pass
        // without checking anything.
        FAIL() << "no error";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.message(), "invalid type: integer `5`, expected struct Session");
    }
}

TEST(JsonDebugQuote, EscapesLikeADebugForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", R"("abc")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"it's", R"("it's")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01", R"("\u{1}")"},
        {"\x1f", R"("\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"é 日本 🎉", "\"é 日本 🎉\""},
        {"a\xff", "\"a\xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"", R"("")"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quote(text), expected) << text;
}

// The parsed value as compact text or "error: " with the reason, so accepted and refused inputs
// fit the same table. Dumping also evens out spacing, and the expected text has none.
std::string parse_outcome(std::string_view text) {
    try {
        return parse_strict(text).dump();
    } catch (const ReadError& e) {
        return "error: " + e.message();
    }
}

TEST(JsonParseStrict, RefusesADuplicateKeyAtAnyDepth) {
    // Equal values do not excuse a repeated key, as the second row shows. The name reported is the
    // inner key itself, without the path leading to it.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a":1,"a":2})", "error: duplicate field `a`"},
        {R"({"a":1,"a":1})", "error: duplicate field `a`"},
        {R"({"a":{"b":[{"c":1,"c":1}]}})", "error: duplicate field `c`"},
        {R"([{"x":1},{"y":{"z":null,"z":null}}])", "error: duplicate field `z`"},
        // The same key in different objects is no duplicate.
        {R"({"a":{"x":1},"b":{"x":2}})", R"({"a":{"x":1},"b":{"x":2}})"},
        {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_outcome(text), expected) << text;
}

TEST(JsonParseStrict, KeepsNumberKindsAndNesting) {
    // Blanks around the text are allowed, unlike the trailing text refused further down.
    const Json value =
        parse_strict(R"( [1, -3, 2.5, 1.0, "s", true, null, {"k": [[]]}, 18446744073709551615] )");
    ASSERT_TRUE(value.is_array());
    ASSERT_EQ(value.size(), 9u);
    EXPECT_TRUE(value[0].is_number_unsigned());
    EXPECT_TRUE(value[1].is_number_integer());
    // The library's is_number_integer is true for unsigned values as well, so this second check is
    // what shows that -3 was stored as signed.
    EXPECT_FALSE(value[1].is_number_unsigned());
    EXPECT_TRUE(value[2].is_number_float());
    // 1.0 must stay a float: turned into an integer, it would pass reads that are meant to refuse
    // it.
    EXPECT_TRUE(value[3].is_number_float());
    EXPECT_EQ(value[7], Json::parse(R"({"k": [[]]})"));
    // The largest unsigned 64-bit value must arrive exactly; a detour through a double would round
    // it.
    EXPECT_EQ(value[8].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_strict("\"x\"").get<std::string>(), "x");
}

TEST(JsonParseStrict, RefusesMalformedAndTrailingText) {
    // Besides broken syntax there are two subtler refusals: 1e400 is well formed but too large for
    // a double, and the last text is well formed but escapes half of a surrogate pair.
    const char* cases[] = {"", "{} x", "[1,]", "{\"a\" 1}", "tru", "1e400", "{\"a\":1}}", "\"\\ud800\""};
    for (const char* text : cases) {
        const std::string result = parse_outcome(text);
        EXPECT_THAT(result, testing::StartsWith("error: ")) << text;
        // The library starts its own messages with an identifier in brackets; the reason passed on
        // must not carry it.
        EXPECT_THAT(result, testing::Not(testing::HasSubstr("[json.exception"))) << text;
    }
    // Columns count from 1: in "{} x" the stray letter is the fourth character.
    EXPECT_THAT(parse_outcome("{} x"), testing::HasSubstr("line 1, column 4"));
}

// The parser quotes the bytes it stopped at, which may be half a character or no UTF-8 at all;
// its message is then sent as JSON, so it must be valid text (one such reason once ended a server).
TEST(JsonParseStrict, AReasonQuotingBadBytesIsValidText) {
    // The first text has a two-byte letter where a value should begin, so a parser working byte by
    // byte may stop halfway through it. The last has the same emoji inside a string, where it is
    // fine, and outside one, where it is not.
    const std::string cases[] = {
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":\xC3\xA9}",
        "{\"params\":{\"a\":\"\xFA\"}}",
        "\xFF\xFE[\x00\"\x00]",
        "[\"\xF0\x9F\x98\x80\" \xF0\x9F\x98\x80]",
    };
    for (const std::string& text : cases) {
        try {
            parse_strict(text);
            // Without this line a text that parsed by mistake would go unnoticed, as the checks
            // sit in the handler.
            ADD_FAILURE() << "parsed " << testing::PrintToString(text);
        } catch (const ReadError& e) {
            EXPECT_TRUE(unicode::is_valid_utf8(e.message())) << testing::PrintToString(e.message());
            // By default the library's dump throws on text that is not UTF-8, so this tries the
            // very step that sends the reason on.
            EXPECT_NO_THROW((void)Json(e.message()).dump()) << testing::PrintToString(e.message());
        }
    }
}

TEST(JsonParseStrict, BoundsTheNestingDepth) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // rfind with position 0 looks for the prefix at the very start, so npos means the text was
    // accepted. The limit itself is allowed; one level more, in the next check, is not.
    EXPECT_EQ(parse_outcome(nested(MAX_DEPTH, '[', ']')).rfind("error: ", 0), std::string::npos);
    EXPECT_EQ(parse_outcome(nested(MAX_DEPTH + 1, '[', ']')), "error: nested more than 256 levels deep");
    // A million levels, the depth that used to overflow the stack of whoever copied the value.
    std::string deep_object;
    // The finished text is well formed and about six megabytes long, so depth is the one reason to
    // refuse it. It uses objects where the checks above use arrays, so both kinds of nesting count
    // towards the limit.
    for (int level = 0; level < 1'000'000; ++level) deep_object += "{\"a\":";
    deep_object += "1";
    deep_object += std::string(1'000'000, '}');
    EXPECT_EQ(parse_outcome(deep_object), "error: nested more than 256 levels deep");
}

// The index of the variant as text, or the reason. A parse error would be reported in the same
// form, so the inputs are all valid JSON.
std::string variant_outcome(const char* text, std::initializer_list<std::string_view> variants) {
    try {
        return std::to_string(read_variant(parse_strict(text), variants));
    } catch (const ReadError& e) {
        return "error: " + e.message();
    }
}

TEST(JsonReadableText, LoneSurrogatesAndBadBytesReadAsReplacementCharacters) {
    struct Case {
        std::string body;
        // The string the parse of the readable text holds.
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {R"(["a\uD800b"])", "a" + fffd + "b"},
        {R"(["a\udbffb"])", "a" + fffd + "b"},
        {R"(["a\uDC00b"])", "a" + fffd + "b"},
        {R"(["\uD800"])", fffd},
        {R"(["\uD800\uD800\uDC00"])", fffd + "\xF0\x90\x80\x80"},
        {R"(["\uDC00\uD800"])", fffd + fffd},
        {R"(["\uD800\u0041"])", fffd + "A"},
        {R"(["\uD83D\uDE00 kept"])", "\xF0\x9F\x98\x80 kept"},
        // An escaped backslash ends its escape: what follows is plain text.
        {R"(["\\uD800"])", "\\uD800"},
        {R"(["\\\uD800"])", "\\" + fffd},
        {R"(["\"\uD800"])", "\"" + fffd},
        {"[\"a\xFF\"]", "a" + fffd},
        {R"(["plain"])", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The order is what is tested: parse_strict alone refuses a lone surrogate escape, so
        // readable_text has to mend the body first.
        const nlohmann::json value = pelko::json::parse_strict(pelko::json::readable_text(c.body));
        EXPECT_EQ(value.at(0).get<std::string>(), c.text);
    }
    // A cut escape is left for the parser to refuse in its own words.
    EXPECT_EQ(pelko::json::readable_text(R"(["\uD8)"), R"(["\uD8)");
    // The text ends right after a backslash, so looking for the character it escapes must stop at
    // the end of the input.
    EXPECT_EQ(pelko::json::readable_text("[\"\\"), "[\"\\");
}

TEST(JsonReadVariant, GivesTheIndexOrListsTheVariants) {
    // The result is the position in the list the caller passes, so reordering that list changes
    // the meaning of the number. Names are compared with case, which is why "Cloud" is refused.
    EXPECT_EQ(variant_outcome(R"("local")", {"local", "cloud"}), "0");
    EXPECT_EQ(variant_outcome(R"("cloud")", {"local", "cloud"}), "1");
    EXPECT_EQ(variant_outcome(R"("Cloud")", {"local", "cloud"}),
              "error: unknown variant `Cloud`, expected `local` or `cloud`");
    EXPECT_EQ(variant_outcome(R"("x")", {"only"}), "error: unknown variant `x`, expected `only`");
    // The wording depends on the number of variants: one is named alone, two are joined by "or",
    // three are listed after "one of", and an empty list has a sentence of its own.
    EXPECT_EQ(variant_outcome(R"("x")", {"a", "b", "c"}),
              "error: unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(variant_outcome(R"("x")", {}), "error: unknown variant `x`, there are no variants");
    EXPECT_EQ(variant_outcome("5", {"a", "b"}), "error: invalid type: integer `5`, expected string or map");
    EXPECT_EQ(variant_outcome("null", {"a", "b"}), "error: invalid type: null, expected string or map");
}

TEST(JsonReadVariant, TakesTheTaggedFormOfAUnitVariant) {
    // A variant without data may also come as an object with its name as the one key and null as
    // the value, and gives the same index as the plain string.
    EXPECT_EQ(variant_outcome(R"({"b":null})", {"a", "b"}), "1");
    EXPECT_EQ(variant_outcome(R"({"b":5})", {"a", "b"}), "error: invalid type: integer `5`, expected unit");
    EXPECT_EQ(variant_outcome(R"({"x":null})", {"a", "b"}),
              "error: unknown variant `x`, expected `a` or `b`");
    // No key and two keys fail alike, and as an invalid value rather than an invalid type, because
    // a map is an accepted form here.
    EXPECT_EQ(variant_outcome("{}", {"a", "b"}), "error: invalid value: map, expected map with a single key");
    EXPECT_EQ(variant_outcome(R"({"a":null,"b":null})", {"a", "b"}),
              "error: invalid value: map, expected map with a single key");
}

// Runs the body and returns the message of the ReadError it throws. A body that ends normally
// gives "no error", which matches no expected reason, so a missing throw fails the comparison.
template <class F>
std::string error_of(F&& body) {
    try {
        body();
    } catch (const ReadError& e) {
        return e.message();
    }
    return "no error";
}

TEST(JsonObjectReader, ReadsFieldsAndNamesTheFirstFault) {
    // One object for the whole test: a string, a number, a null and a field that no typed read
    // asks for, which must not disturb the others.
    const Json session = parse_strict(R"({"access_token":"a","expires_in":60,"user":null,"extra":[1]})");
    const ObjectReader reader(session, "Session");
    EXPECT_EQ(reader.field<std::string>("access_token"), "a");
    EXPECT_EQ(reader.field<std::uint32_t>("expires_in"), 60u);
    // A field that is present but null fits an optional type, so null reaches the typed read
    // instead of counting as missing.
    EXPECT_EQ(reader.field<std::optional<std::string>>("user"), std::nullopt);
    EXPECT_EQ(reader.optional<std::string>("user"), std::nullopt);
    // optional gives nullopt for an absent key as well as for a null one; a caller who must tell
    // them apart can use find.
    EXPECT_EQ(reader.optional<std::string>("absent"), std::nullopt);
    EXPECT_EQ(reader.optional<std::int64_t>("expires_in"), 60);
    EXPECT_EQ(reader.find("absent"), nullptr);
    // Must stop the test on failure, since the next line dereferences the pointer.
    ASSERT_NE(reader.find("extra"), nullptr);
    EXPECT_EQ(*reader.find("extra"), Json::parse("[1]"));

    // An absent field and a null one give different reasons: the first names the field, the second
    // names the type that was expected.
    EXPECT_EQ(error_of([&] { reader.field<std::string>("refresh_token"); }), "missing field `refresh_token`");
    EXPECT_EQ(error_of([&] { reader.field<std::string>("user"); }), "invalid type: null, expected a string");
    // optional forgives absence and null but not a wrong type: 60 is still refused where a string
    // is expected.
    EXPECT_EQ(error_of([&] { reader.optional<std::string>("expires_in"); }),
              "invalid type: integer `60`, expected a string");
}

TEST(JsonObjectReader, AnythingButAnObjectNamesTheStruct) {
    // The check is made on construction, before a field is asked for. The caller passes the bare
    // name, and the reader puts "struct" in front of it.
    EXPECT_EQ(error_of([] { ObjectReader(Json::array(), "Session"); }),
              "invalid type: sequence, expected struct Session");
    EXPECT_EQ(error_of([] { ObjectReader(Json(nullptr), "WorkosUser"); }),
              "invalid type: null, expected struct WorkosUser");
    EXPECT_EQ(error_of([] { ObjectReader(Json("s"), "Team"); }),
              R"(invalid type: string "s", expected struct Team)");
}

TEST(JsonAppendQuoted, WritesTheBytesDumpWritesAndMendsTextThatIsNotUtf8) {
    std::string every_control;
    // Collects the 31 control characters from 1 to 0x1F. Zero is left to the text with an explicit
    // length, since it would end a plain literal.
    for (char c = 1; c < 0x20; ++c) every_control += c;
    // The last text puts escapes after 70,000 plain letters, so a writer that copies long
    // unescaped runs in one go must still notice the tab and the quotes behind them.
    const std::string texts[] = {
        "",
        "plain",
        std::string("nul \0 inside", 12),
        every_control,
        "quote \" backslash \\ slash / del \x7F",
        "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 end\n",
        "\"\"\\\\",
        std::string(70000, 'x') + "\t" + std::string(3, '"'),
    };
    for (const std::string& text : texts) {
        // The output starts with a bracket to show that the quoted text is added to what is there
        // and does not replace it.
        std::string out = "[";
        append_quoted(out, text);
        EXPECT_EQ(out, "[" + Json(text).dump()) << Json(text).dump();
    }
    // Not UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate. The text
    // goes out with U+FFFD in their place, never failing the answer that carries it.
    for (const std::string text : {"a\x80"
                                   "b",
                                   "\xE2\x80", "\xC0\xAF", "\xED\xA0\x80"}) {
        std::string out;
        append_quoted(out, text);
        // Dump cannot serve as the reference here because it throws on such text. The result is
        // parsed back instead, which shows that it is valid JSON and holds the same replacements
        // as decode_lossy.
        EXPECT_EQ(parse_strict(out).get<std::string>(), unicode::decode_lossy(text)) << out;
    }
}

}  // namespace
}  // namespace pelko::json
