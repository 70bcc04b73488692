#pragma once

#include <string>
#include <string_view>
#include <vector>

// Unicode text operations, all from ICU, so that every caller (slugs, title matching,
// link resolution) maps case and normalises the same way. Input is UTF-8; an invalid
// byte sequence is read as U+FFFD. None of these fail. Lower-casing a pure ASCII text
// skips ICU, whose answer for it is the plain A-Z mapping anyway.
namespace pelko::unicode {

// Full Unicode case mapping, independent of locale ("ß" upper-cases to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Full case folding, for comparing texts without regard to case ("Straße" and "STRASSE"
// fold to the same text).
std::string fold_case(std::string_view text);

// Normalisation forms C and KC.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);

// Whether a code point is a letter or digit in the Unicode sense: it has the Alphabetic
// property or its general category is Nd, Nl or No.
bool is_alphanumeric(char32_t cp);

// Whether a code point has the White_Space property (the characters Rust's
// `char::is_whitespace` and `str::trim` treat as white space).
bool is_white_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// The words of the text: the runs between Unicode white space, never an empty one.
std::vector<std::string_view> split_white_space(std::string_view text);

// Whether the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every U+0000 replaced by U+FFFD. PostgreSQL keeps no NUL in text or jsonb,
// and libpq ends a text parameter at the first one, so text bound for the database goes
// through this first.
std::string replace_nul(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (a maximal ill-formed
// subpart counts once, as ICU decodes it).
std::string decode_lossy(std::string_view bytes);

// The longest start of the text that is at most `max_bytes` long and does not end inside a
// character (a cut never leaves a partial UTF-8 sequence behind).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Calls `fn(code_point, byte_offset, byte_length)` for each code point of UTF-8 text;
// an invalid sequence is reported as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& fn);

namespace detail {
// Decodes one code point at `i`, advancing it; U+FFFD for an invalid sequence.
char32_t next_code_point(std::string_view text, std::size_t& i);
}  // namespace detail

template <class F>
void for_each_code_point(std::string_view text, F&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t cp = detail::next_code_point(text, i);
        fn(cp, start, i - start);
    }
}

// How long a text quoted from outside input may be, by default, wherever it is logged, stored,
// shown or sent.
inline constexpr std::size_t EXCERPT_BYTES = 16 * 1024;

// A text built from outside input (a parser's excerpt, an echoed value, a remote server's message)
// as it may be logged, stored, shown or sent: valid UTF-8 (each invalid sequence as U+FFFD, and a
// NUL as U+FFFD too, since the database keeps none), at most `max_bytes` long, cut at a character
// boundary and then naming the whole length ("… (70000 bytes)"). A text that is already all of
// that comes back as it is, without a second pass.
std::string excerpt(std::string_view text, std::size_t max_bytes = EXCERPT_BYTES);

// The UTF-8 text of one code point.
std::string encode(char32_t cp);

// What a shown text does with its line feeds and tabs.
enum class LineBreaks {
    // A line feed as its picture and a tab as a space: a one-line text (a subject, a name).
    Shown,
    // A line feed and a tab stay: a text of many lines (a transcript).
    Kept,
};

// Outside text as a reader should see it (a mail's subject, a transcript): each invalid
// sequence as U+FFFD, each other control character as its picture (U+2400 onward, U+2421 for
// DEL) or, for the C1 controls that have none, as "[U+0085]"; each bidirectional embedding,
// override and isolate as "[U+202E]". Left in, a right-to-left override makes a text read as
// something other than what was sent, and a line feed or an escape breaks the line it is shown
// on. A NUL becomes its picture too, so no NUL reaches the database or a file from it.
std::string shown_text(std::string_view text, LineBreaks breaks = LineBreaks::Shown);

}  // namespace pelko::unicode
