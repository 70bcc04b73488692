#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_frame.hpp"
#include "util/json.hpp"

// Reading a tool's arguments into its record, for the three kinds of field a record has:
// required, optional with a fixed default (absent takes the default, null is refused like any
// wrong type), and nullable (absent and null are both "not given"); and the schema fields with
// a fixed default that the frame's own helpers leave out.
namespace pelko::mcp_native::params {

class Reader {
public:
    explicit Reader(const json::Json& arguments) : reader_(arguments, "arguments") {}

    template <class T>
    T required(std::string_view key) const {
        return reader_.field<T>(key);
    }
    template <class T>
    T with_default(std::string_view key, T fallback) const {
        const json::Json* member = reader_.find(key);
        if (member == nullptr) return fallback;
        return json::read<T>(*member);
    }
    std::string text_or(std::string_view key, std::string fallback) const {
        return with_default<std::string>(key, std::move(fallback));
    }
    std::vector<std::string> list_or_empty(std::string_view key) const {
        return with_default<std::vector<std::string>>(key, {});
    }
    template <class T>
    std::optional<T> nullable(std::string_view key) const {
        return reader_.optional<T>(key);
    }

private:
    json::ObjectReader reader_;
};

// {"type": "string"}, default "".
SchemaField text_field(std::string name, std::string description);
// {"type": "array", "items": {"type": "string"}}, default [].
SchemaField text_list(std::string name, std::string description);
// {"type": "boolean"}, default false.
SchemaField flag(std::string name, std::string description);

}  // namespace pelko::mcp_native::params
