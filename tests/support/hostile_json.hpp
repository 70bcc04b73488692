#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::test {

// What a table of an intake puts in the field under test before the item becomes text; the item's
// text then has that quoted slot replaced by a raw JSON value (with_raw_value), so a value no JSON
// library would write (invalid UTF-8, a lone surrogate escape) reaches the reader as sent.
inline constexpr const char* HOSTILE_SLOT = "@@hostile@@";

// `text` with its one quoted HOSTILE_SLOT replaced by `value`, a raw JSON text.
inline std::string with_raw_value(std::string text, std::string_view value) {
    const std::string quoted = std::string("\"") + HOSTILE_SLOT + "\"";
    text.replace(text.find(quoted), quoted.size(), value);
    return text;
}

// One hostile value, named for the trace of its case.
struct HostileValue {
    const char* name;
    std::string json;
};

// The hostile values each intake's table puts in each field of an outside item: texts no store
// holds as they are, a text one byte past the intake's `text_limit`, an array nested `depth`
// levels (past the intake's bound), a value of the wrong type and an empty text.
inline std::vector<HostileValue> hostile_values(std::size_t text_limit, std::size_t depth) {
    return {
        {"NUL", R"("a\u0000b")"},
        {"invalid UTF-8",
         "\"a\xFF\xFE"
         "b\""},
        {"lone surrogate", R"("a\uD800b")"},
        {"over-limit size", "\"" + std::string(text_limit + 1, 'x') + "\""},
        {"over-limit depth", std::string(depth, '[') + std::string(depth, ']')},
        {"wrong type", "12"},
        {"empty text", R"("")"},
    };
}

}  // namespace pelko::test
