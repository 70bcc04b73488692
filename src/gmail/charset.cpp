// Bodies read in the charset their part declares: GMime's content-type parser finds the name and
// GMime's iconv helpers convert, with ICU's converters for the names iconv lacks. Gmail hands the
// transfer-decoded bytes over untouched, so without this an ISO-8859-1 or Shift_JIS body would be
// read as broken UTF-8.

#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "gmail/gmail.hpp"
#include "util/glib.hpp"
#include "util/unicode.hpp"

namespace pelko::gmail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Converts with iconv, each sequence it refuses read as U+FFFD; none when iconv has no such
// charset.
std::optional<std::string> through_iconv(std::string_view bytes, const std::string& charset) {
    iconv_t converter = g_mime_iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<void, int (*)(iconv_t)> closing(converter, g_mime_iconv_close);

    std::string out;
    out.reserve(bytes.size() * 2);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    bool flushing = false;
    while (true) {
        char* write = buffer;
        std::size_t out_left = sizeof buffer;
        // The last call with no input writes what a stateful charset (ISO-2022-JP) still owes.
        std::size_t result = flushing ? iconv(converter, nullptr, nullptr, &write, &out_left)
                                      : iconv(converter, &in, &in_left, &write, &out_left);
        const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
        out.append(buffer, static_cast<std::size_t>(write - buffer));
        if (error == E2BIG) continue;
        if (error == EILSEQ) {
            out += REPLACEMENT;
            ++in;
            --in_left;
            continue;
        }
        if (error != 0) {
            // A sequence cut off by the end of the text (EINVAL), or a converter that gives up.
            out += REPLACEMENT;
            if (flushing) break;
            in_left = 0;
        }
        if (flushing) break;
        if (in_left == 0) flushing = true;
    }
    return out;
}

// Converts with ICU's converter of that name, which reads what it cannot map as U+FFFD; none when
// ICU has no such converter either.
std::optional<std::string> through_icu(std::string_view bytes, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(charset.c_str(), &status),
                                                                 ucnv_close);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> content_type_charset(const std::vector<GHeader>& headers) {
    const std::string* value = find_header(headers, "Content-Type");
    if (value == nullptr) return std::nullopt;
    ensure_gmime();
    auto content_type = glib::take(g_mime_content_type_parse(nullptr, value->c_str()));
    if (!content_type) return std::nullopt;
    const char* charset = g_mime_content_type_get_parameter(content_type.get(), "charset");
    if (charset == nullptr || *charset == '\0') return std::nullopt;
    return std::string(charset);
}

std::string text_in_charset(std::string_view bytes, const std::optional<std::string>& charset) {
    if (!charset) return unicode::decode_lossy(bytes);
    ensure_gmime();
    const std::string canonical = g_mime_charset_canon_name(charset->c_str());
    if (canonical == "utf-8" || canonical == "us-ascii") return unicode::decode_lossy(bytes);
    if (auto text = through_iconv(bytes, *charset)) return *text;
    if (auto text = through_icu(bytes, *charset)) return *text;
    return unicode::decode_lossy(bytes);
}

}  // namespace pelko::gmail
