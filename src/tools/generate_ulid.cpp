#include "tools/generate_ulid.hpp"

#include "formats/wiki.hpp"

namespace pelko::mcp_native {

Route generate_ulid_route() {
    ToolDescriptor descriptor{
        "generate_ulid",
        "Generate a fresh ULID: a 26-char, uppercase Crockford base32, time-ordered id — the id format "
        "for records, docs, and collection files. Call this whenever the contract asks for a new ULID "
        "instead of writing one yourself: the Crockford alphabet excludes I, L, O and U, so a hand-typed "
        "id looks valid but decodes wrong. Returns `{ ulid }`.",
        empty_input_schema(), true};
    // Every call draws new random bits (no increment within a millisecond), so two ids minted
    // at once share only their time part. A ULID is plain Crockford text: nothing to escape.
    auto handler = [](const PelkoTools&, ToolCall, Done done) {
        std::string ulid;
        try {
            ulid = wiki::new_ulid();
        } catch (const std::exception& e) {
            done(ToolError{INTERNAL_ERROR, e.what()});
            return;
        }
        done(ToolResult{"{\"ulid\":\"" + ulid + "\"}"});
    };
    return Route{std::move(descriptor), std::move(handler)};
}

}  // namespace pelko::mcp_native
