/*
 * Parses the input once as strict JSON and drives the resulting value through the readers, ending
 * the run on a trap or an escaped exception. A text that does not parse is a normal end for that
 * input. A parsed value first goes through the two key-based readers, then through the whole list
 * of typed reads, and the direct members of an array or object go through that list as well.
 * Values that are read are thrown away, so only how a read ends is judged, not what it gives.
 */
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "util/unicode.hpp"

// The strict reader as commands and answers use it: a JSON text from outside, read as a record
// by the object and sequence readers, as declared records and as an enumeration, every value in
// it read as each supported type. Each reading either gives a value or fails with the reader's
// own error, whose text is UTF-8 so that an answer can carry it; any other exception escapes
// and ends the run.
namespace {

using namespace pelko;
using json::Json;

// Nested in Outer both as a list element and as an optional, so a failure in here also has to pass
// out through the enclosing record's read.
struct Inner {
    std::string name;
    std::optional<std::int32_t> rank;
    static constexpr std::string_view NAME = "Inner";
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &Inner::name),
        record::field("rank", &Inner::rank),
    };
    static Inner from_json(const Json& value) { return record::read<Inner>(value); }
};

// Mixes the field rules in one record: UUID text both required and optional, nested records, a
// default that replaces null, and a default on a 16-bit number.
struct Outer {
    std::string id;
    std::optional<std::string> owner;
    std::vector<Inner> items;
    std::optional<Inner> first;
    bool flag = false;
    std::uint16_t port = 0;
    static constexpr std::string_view NAME = "Outer";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Outer::id).uuid(),
        record::field("owner", &Outer::owner).uuid(),
        record::field("items", &Outer::items),
        record::field("first", &Outer::first),
        record::field("flag", &Outer::flag).or_default_when_null(),
        record::field("port", &Outer::port).or_default(),
    };
};

// Catches only the reader's own error, and catches it per call, so one failed read does not keep
// the reads after it from running.
template <class Read>
void reading(Read read) {
    try {
        read();
    } catch (const json::ReadError& e) {
        if (!unicode::is_valid_utf8(e.what())) __builtin_trap();
    }
}

// Every supported type read from one value.
void read_as_each_type(const Json& value) {
    reading([&] { (void)json::read<bool>(value); });
    reading([&] { (void)json::read<std::string>(value); });
    reading([&] { (void)json::read<double>(value); });
    reading([&] { (void)json::read<float>(value); });
    reading([&] { (void)json::read<std::int8_t>(value); });
    reading([&] { (void)json::read<std::uint8_t>(value); });
    reading([&] { (void)json::read<std::int32_t>(value); });
    reading([&] { (void)json::read<std::uint32_t>(value); });
    reading([&] { (void)json::read<std::int64_t>(value); });
    reading([&] { (void)json::read<std::uint64_t>(value); });
    reading([&] { (void)json::read<json::Uuid>(value); });
    reading([&] { (void)json::read<std::optional<std::string>>(value); });
    reading([&] { (void)json::read<std::vector<std::int64_t>>(value); });
    reading([&] { (void)json::read<std::array<std::string, 2>>(value); });
    reading([&] { (void)json::read<std::map<std::string, std::optional<bool>>>(value); });
    // The accepted names are tried as an empty list, a single name and several.
    reading([&] { (void)json::read_variant(value, {}); });
    reading([&] { (void)json::read_variant(value, {"ask"}); });
    reading([&] { (void)json::read_variant(value, {"ask", "auto", "plan"}); });
    reading([&] { (void)record::read<Inner>(value); });
    reading([&] { (void)record::read<Outer>(value); });
}

// The outer call covers a reader that cannot be built from this value, in which case its field
// reads are skipped; the inner calls let each field fail by itself.
void read_as_record(const Json& value) {
    reading([&] {
        const json::ObjectReader reader(value, "Probe");
        reading([&] { (void)reader.field<std::string>("name"); });
        reading([&] { (void)reader.optional<std::uint8_t>("small"); });
        reading([&] { (void)reader.optional<std::vector<std::string>>("list"); });
        reading([&] { (void)reader.field<Json>("any"); });
        reading([&] { (void)json::read_variant(reader.require("mode"), {"ask", "auto"}); });
    });
    reading([&] {
        const json::RecordReader reader(value, "Probe", {"name", "mode", "count"});
        reading([&] { (void)reader.field<std::string>("name"); });
        reading([&] { (void)json::read_variant(reader.require("mode"), {"ask", "auto"}); });
        reading([&] { (void)reader.optional<std::int64_t>("count"); });
        // This key is left out of the list given to the constructor, so asking for an undeclared
        // key is tried too.
        reading([&] { (void)reader.optional<std::string>("unlisted"); });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = json::parse_strict(fuzz::text(data, size));
    } catch (const json::ReadError&) {
        return 0;
    }
    read_as_record(value);
    read_as_each_type(value);
    // Iterating a scalar would yield the scalar itself and repeat the reads above. Only one level
    // is opened: for {"a":[1]} the object and [1] get every typed read, while 1 is reached only
    // through readers of sequences.
    if (value.is_structured())
        for (const Json& member : value) read_as_each_type(member);
    return 0;
}
