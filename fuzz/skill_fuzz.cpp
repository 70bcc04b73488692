#include <string>

#include "formats/wiki.hpp"
#include "fuzz_input.hpp"

// A skill file as a project holds it: the first line is its path in the project, the rest its
// text. A file that is adopted becomes a document of type "skill" that is never adopted again,
// and restoring it gives back the skill's own keys and its body: adoption may add identity, never
// take away or change what the skill said.
namespace {

using namespace pelko;

// The body up to its line endings: the document split reads a line end of CR LF as LF, so
// carriage returns at the end of a line, or of the text, do not count, and neither do line
// feeds at either end, nor byte-order marks among those at the start (at the start of a text
// the reader drops one).
std::string comparable_body(std::string_view text) {
    const std::string body = wiki::split_doc(text).body;
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            const auto next = body.find_first_not_of('\r', i);
            if (next == std::string::npos || body[next] == '\n') continue;
        }
        out += body[i];
    }
    std::string_view kept = out;
    while (kept.starts_with('\n') || kept.starts_with("\xEF\xBB\xBF"))
        kept.remove_prefix(kept[0] == '\n' ? 1 : 3);
    while (kept.ends_with('\n')) kept.remove_suffix(1);
    return std::string(kept);
}

// The skill's own keys; NaN equals nothing, so they are compared as written.
std::string own_keys(std::string_view text) {
    return wiki::extract_props(text).prop_data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [rel_path, content] = fuzz::split_first_line(fuzz::text(data, size));
    (void)wiki::restore_pristine_skill(content);
    const auto adopted = wiki::adopt_skill_content(rel_path, content);
    if (!adopted) return 0;
    const auto identity = wiki::parse_frontmatter(*adopted);
    if (!identity || !identity->id || identity->type != "skill") __builtin_trap();
    if (wiki::adopt_skill_content(rel_path, *adopted)) __builtin_trap();
    const auto restored = wiki::restore_pristine_skill(*adopted);
    if (!restored) __builtin_trap();
    if (own_keys(*restored) != own_keys(content)) __builtin_trap();
    if (comparable_body(*restored) != comparable_body(content)) __builtin_trap();
    return 0;
}
