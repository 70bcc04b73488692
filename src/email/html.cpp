#include "email/html.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gumbo.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/unicode.hpp"

namespace pelko::email_html {

namespace {

// ---------------------------------------------------------------------------------
// Patterns

// Enough for any honest tag many times over; a hostile one that would backtrack past it counts
// as not matching.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct ContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One compiled pattern: case-insensitive, dot matching line breaks, Unicode-aware word
// boundaries and white space, and invalid UTF-8 in a subject read as non-matching bytes instead
// of failing the search.
class Pattern {
public:
    Pattern(std::string_view source, std::uint32_t extra_options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
            PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_MATCH_INVALID_UTF | extra_options,
            &error, &offset, nullptr));
        if (!code_) std::abort();
        // Without JIT support the interpreter runs the same pattern.
        pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
        context_.reset(pcre2_match_context_create(nullptr));
        if (!context_) std::abort();
        pcre2_set_match_limit(context_.get(), MATCH_LIMIT);
        pcre2_set_depth_limit(context_.get(), MATCH_LIMIT);
    }

    // The first match at or after `from` (at `from` itself for an anchored pattern) as (start,
    // end); none when there is none or the match limit ran out.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject,
                                                            std::size_t from) const {
        std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
            pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        if (!data) return std::nullopt;
        int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                             0, data.get(), context_.get());
        if (rc < 0) return std::nullopt;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        return std::pair{static_cast<std::size_t>(ovector[0]), static_cast<std::size_t>(ovector[1])};
    }

private:
    std::unique_ptr<pcre2_code, CodeDeleter> code_;
    std::unique_ptr<pcre2_match_context, ContextDeleter> context_;
};

// One width or height value of a tracking pixel: 0 or 1, optionally in px, optionally quoted.
#define PIXEL_VALUE R"(\s*=\s*["']?[01](?!\d)(?:px)?["']?)"

struct Patterns {
    // Where the quoted history of a reply begins.
    Pattern gmail_quote_regex{R"(<div[^>]*class\s*=\s*["'][^"']*gmail_quote)", PCRE2_ANCHORED};
    // A whole img tag of at most one pixel each way, width and height in either order.
    Pattern pixel_regex{R"(<img\b[^>]*\b(?:width)" PIXEL_VALUE R"([^>]*\bheight)" PIXEL_VALUE
                        R"(|height)" PIXEL_VALUE R"([^>]*\bwidth)" PIXEL_VALUE R"()[^>]*/?>)",
                        PCRE2_ANCHORED};
    // An img whose source is on the web.
    Pattern remote_img_regex{R"(<img\b[^>]*\bsrc\s*=\s*["']?https?://)", PCRE2_ANCHORED};
    // Where each of the three may start.
    Pattern div_start{"<div", 0};
    Pattern img_start{R"(<img\b)", 0};
};

#undef PIXEL_VALUE

const Patterns& patterns() {
    static const Patterns built;
    return built;
}

// Whether a match must end at a ">": a whole tag does, a search for an attribute need not.
enum class Close { Required, Optional };

// In each of the three patterns everything from the start to the attribute that decides a match
// lies before the first ">" after the start, so within one stretch of text up to the next ">" a
// match from a later start would also be a match from the first start there: only that one is
// tried. That keeps a body of a million "<img " from costing a search from each of them to its end.
//
// Gives the first match of `pattern` (tried anchored at each such first start) as (start, end).
std::optional<std::pair<std::size_t, std::size_t>> first_match(const Pattern& pattern, const Pattern& start,
                                                               std::string_view text, std::size_t from,
                                                               Close close_needed) {
    while (from < text.size()) {
        auto candidate = start.find(text, from);
        if (!candidate) return std::nullopt;
        std::size_t at = candidate->first;
        std::size_t close = text.find('>', at);
        if (close == std::string_view::npos && close_needed == Close::Required) return std::nullopt;
        if (auto found = pattern.find(text, at)) return found;
        if (close == std::string_view::npos) return std::nullopt;
        from = close + 1;
    }
    return std::nullopt;
}

std::optional<std::size_t> quote_start(std::string_view text) {
    auto found = first_match(patterns().gmail_quote_regex, patterns().div_start, text, 0, Close::Optional);
    if (!found) return std::nullopt;
    return found->first;
}

std::string remove_pixels(std::string_view text) {
    std::string out;
    std::size_t copied = 0, from = 0;
    while (auto found =
               first_match(patterns().pixel_regex, patterns().img_start, text, from, Close::Required)) {
        out.append(text.substr(copied, found->first - copied));
        copied = from = found->second;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

bool has_remote_image(std::string_view html) {
    return first_match(patterns().remote_img_regex, patterns().img_start, html, 0, Close::Optional)
        .has_value();
}

bool is_pixel_tag(std::string_view tag) { return patterns().pixel_regex.find(tag, 0).has_value(); }
bool is_quote_tag(std::string_view tag) { return patterns().gmail_quote_regex.find(tag, 0).has_value(); }

// ---------------------------------------------------------------------------------
// Text helpers

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ascii_ci(std::string_view text, std::string_view needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
    return it != text.end();
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---------------------------------------------------------------------------------
// URLs

enum class UrlUse { Link, ImageSource };

// The value as a URL parser reads it: C0 controls and spaces trimmed from both ends, and every
// tab and line break removed, so " jav\tascript:" is read as "javascript:".
std::string whatwg_strip(std::string_view value) {
    std::size_t first = 0, last = value.size();
    while (first < last && static_cast<unsigned char>(value[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(value[last - 1]) <= 0x20) --last;
    std::string out;
    out.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        char c = value[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The scheme in lower case, or none for a relative reference.
std::optional<std::string> scheme_of(std::string_view url) {
    if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
    for (std::size_t i = 1; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') {
            std::string scheme(url.substr(0, i));
            std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower_ascii);
            return scheme;
        }
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

bool forbidden_host_byte(unsigned char c) {
    return c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// Whether the part after "http:" or "https:" has the host and port a web address needs.
bool valid_web_address(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
    std::string_view authority = rest.substr(i);
    authority = authority.substr(0, std::min(authority.find_first_of("/\\?#"), authority.size()));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : authority.substr(1, close - 1)) {
            if (!is_hex_digit(c) && c != ':' && c != '.') return false;
        }
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        if (!after.empty()) port = after.substr(1);
        host = authority.substr(0, close + 1);
    } else {
        std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty()) return false;
        for (std::size_t k = 0; k < host.size(); ++k) {
            unsigned char c = static_cast<unsigned char>(host[k]);
            if (c == '%') {
                if (k + 2 >= host.size() || !is_hex_digit(host[k + 1]) || !is_hex_digit(host[k + 2]))
                    return false;
                unsigned char decoded =
                    static_cast<unsigned char>(std::stoi(std::string(host.substr(k + 1, 2)), nullptr, 16));
                if (forbidden_host_byte(decoded)) return false;
                k += 2;
            } else if (forbidden_host_byte(c)) {
                return false;
            }
        }
    }
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
    return port.empty() || std::stoi(std::string(port)) <= 65535;
}

// "data:" with an image type and a comma before the data.
bool is_image_data(std::string_view url) {
    std::string_view rest = url.substr(5);
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view type = rest.substr(0, std::min(rest.find(';'), comma));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\f')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\f')) type.remove_suffix(1);
    if (type.size() <= 6 || !contains_ascii_ci(type.substr(0, 6), "image/")) return false;
    return std::all_of(type.begin() + 6, type.end(), [](char c) {
        return is_ascii_alpha(c) || is_ascii_digit(c) ||
               (c != '\0' && std::strchr("!#$&^_.+-", c) != nullptr);
    });
}

// Whether an href or src value may stay: a relative reference always, else an allowed scheme.
// A link to script-capable content would open in the app's privileged web view, so links take
// only web, mail and telephone addresses, and data only stays as an image.
bool url_allowed(std::string_view value, UrlUse use) {
    std::string url = whatwg_strip(value);
    std::optional<std::string> scheme = scheme_of(url);
    if (!scheme) return true;
    if (*scheme == "http" || *scheme == "https")
        return valid_web_address(std::string_view(url).substr(scheme->size() + 1));
    if (use == UrlUse::Link) return *scheme == "mailto" || *scheme == "tel";
    if (*scheme == "cid") return true;
    return *scheme == "data" && is_image_data(url);
}

// An image source as the network address a browser fetches for it, so that the remote test
// sees every one: after a web scheme the browser reads "\" as "/" and skips any number of
// slashes ("http:\\host/x" and "https:/host/x" fetch "http://host/x" and "https://host/x"), and
// a source that begins with two slashes reaches another host with the page's own scheme; that
// one is written as https. Any other source stays as it is.
std::string network_form(std::string url) {
    auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    std::optional<std::string> scheme = scheme_of(url);
    std::size_t rest = 0;
    std::string prefix;
    if (scheme && (*scheme == "http" || *scheme == "https")) {
        rest = scheme->size() + 1;
        prefix = *scheme + "://";
    } else if (!scheme && url.size() >= 2 && is_slash(url[0]) && is_slash(url[1])) {
        if (!valid_web_address(url)) return url;
        prefix = "https://";
    } else {
        return url;
    }
    while (rest < url.size() && is_slash(url[rest])) ++rest;
    return prefix + url.substr(rest);
}

// ---------------------------------------------------------------------------------
// Inline styles

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A declaration as CSS reads it, for the test below only: comments dropped, escapes decoded,
// white space removed and ASCII letters in lower case, so "u\72l(" and "ur/**/l(" are caught.
std::string css_normalized(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i >= text.size()) break;
            if (is_hex_digit(text[i])) {
                std::size_t digits = 0;
                char32_t cp = 0;
                while (i < text.size() && digits < 6 && is_hex_digit(text[i])) {
                    cp = cp * 16 + static_cast<char32_t>(std::stoi(std::string(1, text[i]), nullptr, 16));
                    ++i;
                    ++digits;
                }
                if (i < text.size() && is_css_space(text[i])) ++i;
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                if (cp < 0x80)
                    out += lower_ascii(static_cast<char>(cp));
                else
                    out += unicode::encode(cp);
                continue;
            }
            if (text[i] == '\n' || text[i] == '\r' || text[i] == '\f') {
                ++i;
                continue;
            }
            c = text[i];
        }
        if (!is_css_space(c)) out += lower_ascii(c);
        ++i;
    }
    return out;
}

constexpr std::array<std::string_view, 6> LOADING_CSS = {"url(",        "image-set(", "@import",
                                                         "expression(", "behavior",   "-moz-binding"};

bool loads_anything(std::string_view declaration) {
    std::string normalized = css_normalized(declaration);
    return std::any_of(LOADING_CSS.begin(), LOADING_CSS.end(),
                       [&](std::string_view token) { return normalized.find(token) != std::string::npos; });
}

// The declarations of a style value, split at the semicolons outside strings, parentheses and
// comments; each keeps its text as written.
std::vector<std::string_view> css_declarations(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    int depth = 0;
    char quote = 0;
    while (i < value.size()) {
        char c = value[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '/' && i + 1 < value.size() && value[i + 1] == '*') {
            std::size_t end = value.find("*/", i + 2);
            i = end == std::string_view::npos ? value.size() : end + 2;
            continue;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (c == ';' && depth == 0) {
            out.push_back(value.substr(start, i - start));
            start = i + 1;
        }
        ++i;
    }
    out.push_back(value.substr(start, std::min(i, value.size()) - start));
    return out;
}

// Bodies are stored before the reader chooses whether to load remote images, so an inline style
// must load nothing: each declaration that could is dropped. None when nothing is left.
std::optional<std::string> clean_style(std::string_view value) {
    std::vector<std::string_view> declarations = css_declarations(value);
    std::string kept;
    bool removed = false, first = true;
    for (std::string_view declaration : declarations) {
        if (loads_anything(declaration)) {
            removed = true;
            continue;
        }
        if (!first) kept += ';';
        kept.append(declaration);
        first = false;
    }
    if (!removed) return std::string(value);
    if (std::all_of(kept.begin(), kept.end(), [](char c) { return is_css_space(c) || c == ';'; })) {
        return std::nullopt;
    }
    return kept;
}

// ---------------------------------------------------------------------------------
// The policy

struct Policy {
    std::unordered_set<std::string_view> elements;
    std::unordered_set<std::string_view> removed_with_content;
    std::unordered_set<std::string_view> common_attributes;
    std::unordered_map<std::string_view, std::unordered_set<std::string_view>> element_attributes;
    std::unordered_set<std::string_view> void_elements;
    // Elements that the parser treats as boundaries (list items, paragraphs, scopes): with one
    // unwrapped, its children may sit where a parse of the output would place them otherwise,
    // so the output is cleaned once more to reach the form that cleaning leaves alone.
    std::unordered_set<std::string_view> structural;
};

const Policy& sanitizer() {
    static const Policy built{
        {"a",          "abbr",   "acronym", "area",   "article", "aside",  "b",      "bdi",      "bdo",
         "blockquote", "br",     "caption", "center", "cite",    "code",   "col",    "colgroup", "data",
         "dd",         "del",    "details", "dfn",    "div",     "dl",     "dt",     "em",       "figcaption",
         "figure",     "font",   "footer",  "h1",     "h2",      "h3",     "h4",     "h5",       "h6",
         "header",     "hgroup", "hr",      "i",      "img",     "ins",    "kbd",    "li",       "map",
         "mark",       "nav",    "ol",      "p",      "pre",     "q",      "rp",     "rt",       "rtc",
         "ruby",       "s",      "samp",    "small",  "span",    "strike", "strong", "sub",      "summary",
         "sup",        "table",  "tbody",   "td",     "th",      "thead",  "time",   "tr",       "tt",
         "u",          "ul",     "var",     "wbr"},
        {"script", "style"},
        {"lang", "title", "style", "align", "valign", "width", "height", "border"},
        {
            {"a", {"href", "hreflang", "name"}},
            {"bdo", {"dir"}},
            {"blockquote", {"cite"}},
            {"col", {"align", "char", "charoff", "span"}},
            {"colgroup", {"align", "char", "charoff", "span"}},
            {"del", {"cite", "datetime"}},
            {"ins", {"cite", "datetime"}},
            {"details", {"open", "class"}},
            {"font", {"color", "face", "size"}},
            {"hr", {"align", "size", "width"}},
            {"img", {"align", "alt", "height", "src", "width"}},
            {"ol", {"start"}},
            {"q", {"cite"}},
            {"table", {"align", "char", "charoff", "summary"}},
            {"tbody", {"align", "char", "charoff"}},
            {"thead", {"align", "char", "charoff"}},
            {"tr", {"align", "char", "charoff"}},
            {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
            {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
        },
        {"area", "br", "col", "hr", "img", "wbr"},
        {"applet", "button", "dir", "fieldset", "form", "main", "marquee", "menu", "object", "section",
         "select", "tfoot"},
    };
    return built;
}

bool attribute_allowed(std::string_view element, std::string_view attribute) {
    const Policy& p = sanitizer();
    if (p.common_attributes.count(attribute)) return true;
    auto found = p.element_attributes.find(element);
    return found != p.element_attributes.end() && found->second.count(attribute);
}

// ---------------------------------------------------------------------------------
// Nesting

// The most elements handed to the parser open inside one another, as a browser's own parser
// bounds them. The parser walks its stack of open elements for many tags, so its time grows with
// the square of the nesting: unbounded, a body of a few hundred thousand nested tags stalls the
// sync that fetched it for a minute.
constexpr std::size_t MAX_NESTING = 512;

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold others, and those whose content is text up to their own end tag.
bool never_open(std::string_view name) {
    return one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                         "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}
bool holds_text_only(std::string_view name) {
    return one_of(
        name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// Whether a start tag of `name` ends the open element `top` first, as the parser's implied end
// tags do for the common cases: a paragraph before a block, a list item before the next one.
bool closes(std::string_view top, std::string_view name) {
    if (top == "p")
        return one_of(
            name, {"address", "article", "aside",    "blockquote", "center", "details", "dialog",  "dir",
                   "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "form",    "h1",
                   "h2",      "h3",      "h4",       "h5",         "h6",     "header",  "hgroup",  "hr",
                   "main",    "menu",    "nav",      "ol",         "p",      "pre",     "section", "summary",
                   "table",   "ul",      "li",       "dd",         "dt"});
    if (top == "li") return name == "li";
    if (top == "dd" || top == "dt") return name == "dd" || name == "dt";
    if (top == "td" || top == "th") return one_of(name, {"td", "th", "tr", "tbody", "thead", "tfoot"});
    if (top == "tr") return one_of(name, {"tr", "tbody", "thead", "tfoot"});
    if (top == "option") return name == "option" || name == "optgroup";
    if (top == "a") return name == "a";
    return false;
}

// The markup with every element that would open deeper than MAX_NESTING unwrapped: its start and
// end tags are left out and its content stays in place, one level up. A light reading of the
// tags (comments, quoted attribute values and text-only elements kept whole) tracks the open
// elements; where it errs, the parser still reads what is handed to it, so only the nesting of a
// hostile body can change. None when the markup stays within the bound as it is.
std::optional<std::string> bounded_nesting(std::string_view html) {
    struct Open {
        std::string name;
        bool kept;
    };
    std::vector<Open> open;
    std::unordered_map<std::string, std::size_t> open_names;
    std::size_t kept_depth = 0;
    std::string out;
    bool cut = false;
    std::size_t copied = 0;
    // Leaves out html[from, to) from the output.
    auto leave_out = [&](std::size_t from, std::size_t to) {
        if (!cut) {
            out.reserve(html.size());
            cut = true;
        }
        out.append(html.substr(copied, from - copied));
        copied = to;
    };
    auto pop = [&] {
        if (open.back().kept) --kept_depth;
        if (--open_names[open.back().name] == 0) open_names.erase(open.back().name);
        open.pop_back();
    };

    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        const std::size_t start = i;
        if (html.substr(i, 4) == "<!--") {
            // A comment ends at "-->" or "--!>", and "<!-->" and "<!--->" are whole ones.
            if (html.substr(i, 5) == "<!-->" || html.substr(i, 6) == "<!--->") {
                i += html[i + 4] == '>' ? 5 : 6;
                continue;
            }
            // One forward search for the earlier of the two ends: searching for each on its own
            // reads to the end of the body for the one that is not there, at every comment.
            std::size_t dashes = i + 4;
            std::size_t end = std::string_view::npos;
            while ((dashes = html.find("--", dashes)) != std::string_view::npos) {
                if (html.substr(dashes + 2, 1) == ">") {
                    end = dashes + 3;
                    break;
                }
                if (html.substr(dashes + 2, 2) == "!>") {
                    end = dashes + 4;
                    break;
                }
                ++dashes;
            }
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        const bool end_tag = i + 1 < html.size() && html[i + 1] == '/';
        std::size_t name_start = i + (end_tag ? 2 : 1);
        if (name_start >= html.size() || !is_ascii_alpha(html[name_start])) {
            // "<!…>", "<?…>" and "</…>" without a name are comments to the parser; any other "<" is text.
            if (name_start < html.size() && (end_tag || html[name_start] == '!' || html[name_start] == '?')) {
                std::size_t end = html.find('>', name_start);
                i = end == std::string_view::npos ? html.size() : end + 1;
            } else {
                i = name_start;
            }
            continue;
        }
        std::size_t k = name_start;
        while (k < html.size() && !is_space_byte(html[k]) && html[k] != '/' && html[k] != '>') ++k;
        std::string name(html.substr(name_start, k - name_start));
        std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
        // The attributes, a quoted value read whole, up to the tag's ">".
        bool closed = false;
        while (k < html.size()) {
            char c = html[k];
            if (c == '>') {
                closed = true;
                ++k;
                break;
            }
            if (c == '=') {
                ++k;
                while (k < html.size() && is_space_byte(html[k])) ++k;
                if (k < html.size() && (html[k] == '"' || html[k] == '\'')) {
                    std::size_t quote_end = html.find(html[k], k + 1);
                    k = quote_end == std::string_view::npos ? html.size() : quote_end + 1;
                }
                continue;
            }
            ++k;
        }
        // A tag the text ends inside is dropped by the parser.
        if (!closed) break;
        i = k;
        if (end_tag) {
            auto found = open_names.find(name);
            if (found == open_names.end()) continue;
            while (open.back().name != name) pop();
            if (!open.back().kept) leave_out(start, i);
            pop();
            continue;
        }
        // Inside SVG and MathML a "style" or "title" holds markup like any other element.
        if (holds_text_only(name) && !open_names.contains("svg") && !open_names.contains("math")) {
            // Its text runs to its own end tag, which the loop then reads as one left open.
            std::size_t at = i;
            while ((at = html.find("</", at)) != std::string_view::npos) {
                std::string_view after = html.substr(at + 2, name.size());
                if (after.size() == name.size() &&
                    std::equal(after.begin(), after.end(), name.begin(),
                               [](char a, char b) { return lower_ascii(a) == b; }))
                    break;
                at += 2;
            }
            i = at == std::string_view::npos ? html.size() : at;
            continue;
        }
        if (never_open(name)) continue;
        while (!open.empty() && closes(open.back().name, name)) pop();
        const bool kept = kept_depth < MAX_NESTING;
        if (kept)
            ++kept_depth;
        else
            leave_out(start, i);
        ++open_names[name];
        open.push_back({std::move(name), kept});
    }
    if (!cut) return std::nullopt;
    out.append(html.substr(copied));
    return out;
}

// ---------------------------------------------------------------------------------
// Parsing

// The parse tree lives in an arena freed at once: the library frees its tree node by node with
// recursion as deep as the markup nests, which a hostile body can make deep enough to overflow
// the stack.
class Arena {
public:
    static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
    static void release(void*, void*) {}

private:
    void* take(std::size_t size) {
        size = (size + 15) & ~std::size_t{15};
        if (size > left_) {
            std::size_t block = std::max<std::size_t>(size, BLOCK_BYTES);
            blocks_.push_back(std::make_unique<std::max_align_t[]>(block / sizeof(std::max_align_t) + 1));
            next_ = reinterpret_cast<char*>(blocks_.back().get());
            left_ = block;
        }
        void* out = next_;
        next_ += size;
        left_ -= size;
        return out;
    }

    static constexpr std::size_t BLOCK_BYTES = 256 * 1024;
    std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// ---------------------------------------------------------------------------------
// Serialising

enum class Escape { Text, Attribute };

// Text and attribute values both escape "<" and ">", so that no tag text ever appears inside an
// attribute value; only a value escapes its quotation mark.
void escape(std::string& out, std::string_view text, Escape where) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"' && where == Escape::Attribute) {
            out += "&quot;";
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else {
            out += c;
        }
    }
}

// Every element the policy names is one the parser knows, so an unknown one needs no name.
std::string_view element_name(const GumboElement& element) {
    if (element.tag == GUMBO_TAG_UNKNOWN) return {};
    return gumbo_normalized_tagname(element.tag);
}

struct Attribute {
    std::string_view name;
    std::string value;
};

// The element's attributes that the policy keeps, in source order, their values checked.
std::vector<Attribute> kept_attributes(std::string_view name, const GumboElement& element) {
    std::vector<Attribute> out;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        std::string_view attribute_name = attribute->name;
        if (!attribute_allowed(name, attribute_name)) continue;
        std::string value = attribute->value;
        if (attribute_name == "href" && !url_allowed(value, UrlUse::Link)) continue;
        if (attribute_name == "src") {
            if (!url_allowed(value, UrlUse::ImageSource)) continue;
            // Written as the browser reads it, so that " https://…" or "http:\\host/…" counts as
            // the remote image it is.
            value = network_form(whatwg_strip(value));
        }
        if (attribute_name == "style") {
            std::optional<std::string> style = clean_style(value);
            if (!style) continue;
            value = std::move(*style);
        }
        out.push_back({attribute_name, std::move(value)});
    }
    return out;
}

void write_start_tag(std::string& out, std::string_view name, const std::vector<Attribute>& attributes) {
    out += '<';
    out += name;
    for (const Attribute& attribute : attributes) {
        out += ' ';
        out += attribute.name;
        out += "=\"";
        escape(out, attribute.value, Escape::Attribute);
        out += '"';
    }
    out += '>';
}

struct Cleaned {
    std::string html;
    bool structural_unwrap = false;
};

// The policy applied to the parse tree and what remains written out as HTML, without recursion
// so that nesting depth costs no stack.
Cleaned clean(std::string_view html) {
    Arena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = &arena;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    const std::optional<std::string> bounded = bounded_nesting(html);
    const std::string_view parsed = bounded ? std::string_view(*bounded) : html;
    GumboOutput* output = gumbo_parse_with_options(&options, parsed.data(), parsed.size());

    Cleaned result;
    std::string& out = result.html;
    out.reserve(html.size() + html.size() / 8);
    struct Frame {
        const GumboVector* children;
        unsigned next;
        std::string_view close;
    };
    std::vector<Frame> stack;
    stack.push_back({&output->root->v.element.children, 0, {}});
    const Policy& p = sanitizer();
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.children->length) {
            if (!frame.close.empty()) {
                out += "</";
                out += frame.close;
                out += '>';
            }
            stack.pop_back();
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                escape(out, node->v.text.text, Escape::Text);
                continue;
            case GUMBO_NODE_COMMENT:
            case GUMBO_NODE_DOCUMENT:
            // Template content is never shown where it stands, so it is not shown here either.
            case GUMBO_NODE_TEMPLATE:
                continue;
            case GUMBO_NODE_ELEMENT:
                break;
        }
        const GumboElement& element = node->v.element;
        std::string_view name = element_name(element);
        if (p.removed_with_content.count(name)) continue;
        bool html_element = element.tag_namespace == GUMBO_NAMESPACE_HTML;
        auto allowed = p.elements.find(name);
        if (!html_element || allowed == p.elements.end()) {
            if (!html_element || p.structural.count(name)) result.structural_unwrap = true;
            stack.push_back({&element.children, 0, {}});
            continue;
        }
        std::string_view stable = *allowed;
        std::vector<Attribute> attributes = kept_attributes(stable, element);
        if (stable == "a") attributes.push_back({"rel", "noopener noreferrer"});
        std::string tag;
        write_start_tag(tag, stable, attributes);
        // A tag that the next cleaning's own pattern steps would act on is settled now, so that
        // cleaning the output again leaves it alone: a pixel whose size hid behind entities or a
        // ">" in another value, or a title that reads as the quoted history's class.
        if (stable == "img" && is_pixel_tag(tag)) continue;
        if (stable == "div" && contains_ascii_ci(tag, "gmail_quote") && is_quote_tag(tag)) tag = "<div>";
        out += tag;
        if (p.void_elements.count(stable)) continue;
        // The parser drops a line break right after <pre>, so one that the text begins with needs
        // another before it to survive the next parse.
        if (stable == "pre" && element.children.length > 0) {
            const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n') {
                out += '\n';
            }
        }
        stack.push_back({&element.children, 0, stable});
    }
    return result;
}

}  // namespace

SanitizedHtml sanitize_email_html(std::string_view html) {
    std::string working;
    if (std::optional<std::size_t> start = quote_start(html)) {
        working.reserve(html.size() + 96);
        working.append(html.substr(0, *start));
        working += R"(<details class="quoted-toggle"><summary>Show quoted text</summary>)";
        working.append(html.substr(*start));
        working += "</details>";
        working = remove_pixels(working);
    } else {
        working = remove_pixels(html);
    }
    Cleaned cleaned = clean(working);
    if (cleaned.structural_unwrap) cleaned = clean(cleaned.html);
    SanitizedHtml result;
    result.has_remote_images = has_remote_image(cleaned.html);
    result.html = std::move(cleaned.html);
    return result;
}

std::string text_to_html(std::string_view text) {
    std::string out = "<div>";
    out.reserve(text.size() + text.size() / 8 + 11);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    out += "<br>";
                    ++i;
                } else {
                    out += c;
                }
                break;
            case '\n':
                out += "<br>";
                break;
            default:
                out += c;
        }
    }
    out += "</div>";
    return out;
}

}  // namespace pelko::email_html
