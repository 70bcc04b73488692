#include "formats/collections.hpp"
#include "formats/wiki.hpp"
#include "fuzz_input.hpp"

// The first line is a `_collection.yaml` in flow form (a whole schema fits one line), the rest
// a record; each is also read alone as a schema and as a view file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelko;
    const auto input = fuzz::text(data, size);
    const auto [schema_text, record_text] = fuzz::split_first_line(input);
    const auto schema = collections::parse_collection_yaml(schema_text);
    (void)collections::validate_schema(schema);
    (void)collections::validate_schema(collections::parse_collection_yaml(input));
    if (schema.is_object()) {
        if (auto fields = schema.find("fields"); fields != schema.end()) {
            (void)collections::reserved_field_names(*fields);
            if (fields->is_array())
                for (const auto& field : *fields) (void)collections::field_options(field);
        }
    }
    const auto frontmatter = wiki::frontmatter_value(record_text);
    const auto record = collections::split_record_frontmatter(frontmatter.value_or(json::Json::object()));
    (void)collections::validate_record(schema, record.data);
    (void)collections::validate_record(schema, collections::parse_collection_yaml(record_text));
    return 0;
}
