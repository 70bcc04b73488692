#include <glib.h>

#include <array>
#include <string>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "fuzz_input.hpp"
#include "util/unicode.hpp"

// The names made from outside text: a document's file-name slug from its title, the stored name
// of an uploaded file, and the loose form that link targets and page names are compared in. Each
// must hold only what its rules let through, and the last two must come back unchanged when formed
// again, since callers form them from names they formed before.
namespace {

using namespace pelko;

void check_slug(std::string_view title) {
    const std::string slug = wiki::slugify(title);
    if (slug.empty() || !unicode::is_valid_utf8(slug)) __builtin_trap();
    if (slug.front() == '-' || slug.back() == '-' || slug.find("--") != std::string::npos) __builtin_trap();
    // Letters go in as their whole lower-case form, which may hold a mark that is no letter itself
    // (the capital I with a dot gives "i" and a combining dot): so a slug is not always its own slug,
    // but it never holds a separator of the file system or of words.
    unicode::for_each_code_point(slug, [](char32_t cp, std::size_t, std::size_t) {
        if (cp < 0x80 && cp != U'-' && !unicode::is_alphanumeric(cp)) __builtin_trap();
        if (g_unichar_isspace(static_cast<gunichar>(cp))) __builtin_trap();
    });
    static constexpr std::array<std::string_view, 4> DEVICE_STEMS = {"con", "prn", "aux", "nul"};
    for (auto device : DEVICE_STEMS)
        if (slug == device) __builtin_trap();
}

void check_upload_name(std::string_view name) {
    const std::string stored = wiki::sanitize_upload_name(name);
    if (stored.empty() || stored == "." || stored == ".." || !unicode::is_valid_utf8(stored))
        __builtin_trap();
    if (stored.find('/') != std::string::npos || stored.find('\0') != std::string::npos) __builtin_trap();
    if (wiki::sanitize_upload_name(stored) != stored) __builtin_trap();
}

void check_loose_form(std::string_view text) {
    const std::string loose = watcher::humanize(text);
    if (!unicode::is_valid_utf8(loose)) __builtin_trap();
    if (!loose.empty() && (loose.front() == ' ' || loose.back() == ' ')) __builtin_trap();
    if (loose.find("  ") != std::string::npos) __builtin_trap();
    // Every separator is gone: words are joined by one plain space and nothing else.
    for (const char* p = loose.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == '-' || c == '_' || (c != ' ' && (c == 0x85 || g_unichar_isspace(c)))) __builtin_trap();
    }
    if (watcher::humanize(loose) != loose) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    check_slug(input);
    check_upload_name(input);
    check_loose_form(input);
    return 0;
}
