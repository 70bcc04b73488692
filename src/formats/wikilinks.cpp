#include "formats/wikilinks.hpp"

#include <algorithm>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A name in the form every pass compares: lower-cased and in normalisation form C, so that a
// title typed with a composed "é" and one written by a tool that decomposes it ("e" and U+0301)
// are one name. Nearly every name is ASCII, which is in that form already.
std::string lower(std::string_view text) {
    std::string lowered = unicode::to_lower(text);
    return is_ascii(lowered) ? lowered : unicode::nfc(lowered);
}

// The loose (humanized) form of a name, in normalisation form C like the others.
std::string loose_form(std::string_view text) {
    std::string loose = humanize(text);
    return is_ascii(loose) ? loose : unicode::nfc(loose);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view strip_md_suffixes(std::string_view text) {
    while (ends_with(text, ".md")) text.remove_suffix(3);
    return text;
}

std::string_view file_name_of(std::string_view rel_path) {
    auto slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// A line that, after leading white space, starts with three backticks opens or closes a fence.
bool is_fence_line(std::string_view line) {
    auto first = line.find_first_not_of(text::WHITESPACE);
    return first != std::string_view::npos && line.substr(first, 3) == "```";
}

// Calls `visit` with every line of `text`: lines end at "\n", a "\r" just before it is dropped,
// a last line without "\n" counts and the empty piece after a final "\n" does not.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        start = end + 1;
    }
}

// The first "]" at or after a position, remembered between calls whose positions only grow, so
// that a scan over a text with many open brackets and one late "]" stays linear.
class CloseFinder {
public:
    explicit CloseFinder(std::string_view text) : text_(text) {}

    std::size_t next_at_or_after(std::size_t pos) {
        if (!found_ || cached_ < pos) {
            cached_ = text_.find(']', pos);
            found_ = true;
        }
        return cached_;
    }

private:
    std::string_view text_;
    std::size_t cached_ = 0;
    bool found_ = false;
};

bool has_double_close_at(std::string_view text, std::size_t pos) {
    return pos != std::string_view::npos && pos + 1 < text.size() && text[pos] == ']' && text[pos + 1] == ']';
}

}  // namespace

std::vector<std::string_view> match_wikilinks(std::string_view text) {
    std::vector<std::string_view> matches;
    CloseFinder closes(text);
    std::size_t from = 0;
    while (true) {
        auto open = text.find("[[", from);
        if (open == std::string_view::npos) break;
        std::size_t target_start = open + 2;
        // Group 1 is the longest run without "]" or "|"; backtracking into it cannot help,
        // because whatever follows it must be one of those two characters.
        auto target_end = text.find_first_of("]|", target_start);
        if (target_end == std::string_view::npos) break;
        if (target_end == target_start) {
            from = open + 1;
            continue;
        }
        std::size_t match_end = std::string_view::npos;
        if (text[target_end] == '|') {
            auto label_end = closes.next_at_or_after(target_end + 1);
            if (label_end == std::string_view::npos) break;
            if (label_end > target_end + 1 && has_double_close_at(text, label_end)) match_end = label_end + 2;
        } else if (has_double_close_at(text, target_end)) {
            match_end = target_end + 2;
        }
        if (match_end == std::string_view::npos) {
            // Every start up to two characters before the stop fails at the same stop, so
            // the next start worth trying is just before it.
            from = std::max(open + 1, target_end - 1);
            continue;
        }
        matches.push_back(text.substr(target_start, target_end - target_start));
        from = match_end;
    }
    return matches;
}

std::vector<ExtractedLink> extract_body_links(std::string_view body) {
    std::vector<ExtractedLink> links;
    bool in_fence = false;
    for_each_line(body, [&](std::string_view line) {
        if (is_fence_line(line)) {
            in_fence = !in_fence;
            return;
        }
        if (in_fence) return;
        for (auto raw : match_wikilinks(line)) {
            auto target = text::trim(raw);
            if (target.empty()) continue;
            links.push_back({std::string(target), text::trimmed(line), std::nullopt});
        }
    });
    return links;
}

void collect_value_links(const std::string& key, const json::Json& value, std::vector<ExtractedLink>& out) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (auto raw : match_wikilinks(text)) {
            auto target = text::trim(raw);
            if (target.empty()) continue;
            out.push_back({std::string(target), key + ": " + text::trimmed(text), key});
        }
    } else if (value.is_array() || value.is_object()) {
        // Objects of this JSON type keep their keys sorted, which gives the ascending order.
        for (const auto& element : value) collect_value_links(key, element, out);
    }
}

std::vector<ExtractedLink> extract_wikilinks(std::string_view text) {
    return extract_body_links(wiki::split_body(text));
}

std::vector<ExtractedLink> extract_frontmatter_links(std::string_view text) {
    return extract_props_links(wiki::extract_props(text).prop_data);
}

std::vector<ExtractedLink> extract_props_links(const json::Json& props) {
    std::vector<ExtractedLink> links;
    if (!props.is_object()) return links;
    for (const auto& [key, value] : props.items()) collect_value_links(key, value, links);
    return links;
}

LinkCandidates::LinkCandidates(const std::vector<CandidatePage>& pages) {
    entries_.reserve(pages.size());
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const CandidatePage& page = pages[index];
        entries_.push_back(
            {page.doc_id, page.rel_path, std::string(strip_md_suffixes(lower(page.rel_path)))});
        std::string stem = lower(strip_md_suffixes(file_name_of(page.rel_path)));
        if (page.title) add_form(titles_, lower(text::trim(*page.title)), index);
        for (const auto& alias : page.aliases) add_form(aliases_, lower(text::trim(alias)), index);
        // The loose forms are those of the title as written, the lower-cased stem and each alias
        // as written; humanizing an already lower-cased text could differ (a final sigma).
        add_form(loose_, loose_form(page.title.value_or("")), index);
        add_form(loose_, loose_form(stem), index);
        for (const auto& alias : page.aliases) add_form(loose_, loose_form(alias), index);
        add_form(stems_, std::move(stem), index);
    }
}

void LinkCandidates::add_form(FormIndex& forms, std::string form, std::size_t index) {
    // Targets are never empty, so an empty form can match nothing.
    if (form.empty()) return;
    auto [held, inserted] = forms.try_emplace(std::move(form), index);
    if (!inserted && entries_[index].rel_path < entries_[held->second].rel_path) held->second = index;
}

std::optional<std::string> LinkCandidates::found(const FormIndex& forms, const std::string& form) const {
    auto held = forms.find(form);
    if (held == forms.end()) return std::nullopt;
    return entries_[held->second].doc_id;
}

std::optional<std::string> LinkCandidates::resolve(std::string_view target) const {
    std::string key = lower(text::trim(target));
    if (key.empty()) return std::nullopt;
    if (auto by_title = found(titles_, key)) return by_title;
    if (auto by_alias = found(aliases_, key)) return by_alias;
    if (auto by_stem = found(stems_, key)) return by_stem;
    // A plain suffix of the path need not start at a "/", so no table of forms serves it; this
    // pass scans, and only for targets that no name matched.
    const Entry* best = nullptr;
    for (const Entry& entry : entries_) {
        if (!ends_with(entry.path, key)) continue;
        if (best == nullptr || entry.rel_path < best->rel_path) best = &entry;
    }
    if (best != nullptr) return best->doc_id;
    // A target made only of "-" and "_" has an empty loose form, which would otherwise equal
    // the loose form of every page without a title and resolve to an arbitrary one of them.
    std::string loose = loose_form(target);
    if (loose.empty()) return std::nullopt;
    return found(loose_, loose);
}

std::optional<std::string> resolve_link_target(std::string_view target,
                                               const std::vector<CandidatePage>& pages) {
    return LinkCandidates(pages).resolve(target);
}

std::string rewrite_wikilink(std::string_view text, std::string_view old_target,
                             std::string_view new_target) {
    std::string out;
    out.reserve(text.size());
    bool in_fence = false;
    bool first_line = true;
    for_each_line(text, [&](std::string_view line) {
        if (!first_line) out += '\n';
        first_line = false;
        if (is_fence_line(line)) {
            in_fence = !in_fence;
            out += line;
            return;
        }
        if (in_fence) {
            out += line;
            return;
        }
        // Matches "[[" old_target, an optional "|" with a label that may be empty, and "]]",
        // the old target compared byte for byte as a literal.
        CloseFinder closes(line);
        std::size_t copied = 0;
        std::size_t from = 0;
        while (true) {
            auto open = line.find("[[", from);
            if (open == std::string_view::npos) break;
            std::size_t after = open + 2 + old_target.size();
            if (line.substr(open + 2, old_target.size()) != old_target || after > line.size()) {
                from = open + 1;
                continue;
            }
            std::size_t match_end = std::string_view::npos;
            std::string_view label;
            if (after < line.size() && line[after] == '|') {
                auto label_end = closes.next_at_or_after(after + 1);
                if (has_double_close_at(line, label_end)) {
                    label = line.substr(after, label_end - after);
                    match_end = label_end + 2;
                }
            } else if (has_double_close_at(line, after)) {
                match_end = after + 2;
            }
            if (match_end == std::string_view::npos) {
                from = open + 1;
                continue;
            }
            out += line.substr(copied, open - copied);
            out += "[[";
            out += new_target;
            out += label;
            out += "]]";
            copied = match_end;
            from = match_end;
        }
        out += line.substr(copied);
    });
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

bool is_path_anchored(std::string_view rel_path, std::string_view target) {
    if (target.find('/') == std::string_view::npos) return false;
    return ends_with(lower(strip_md_suffixes(rel_path)), lower(target));
}

std::string like_dir_prefix(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    std::string pattern;
    for (char c : folder) {
        // Escaping each character once in a single pass has the same effect as escaping "\"
        // first and then "%" and "_".
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += "/%";
    return pattern;
}

}  // namespace pelko::watcher
