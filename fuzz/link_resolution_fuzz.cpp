#include <optional>
#include <string>
#include <vector>

#include "formats/relpath.hpp"
#include "formats/wikilinks.hpp"
#include "fuzz_input.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

// A link target against a project's pages. The first line is the target; every further line is
// a page, its fields cut at tabs: the path, then the title (a line without a tab has none), then
// the aliases. The resolver keeps tables of every page's names worked out once; here the same
// passes run plainly over the pages, one after another, and both must name the same page.
namespace {

using namespace pelko;
using watcher::CandidatePage;

std::vector<std::string_view> cut(std::string_view line, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = line.find(separator);
        parts.push_back(line.substr(0, at));
        if (at == std::string_view::npos) return parts;
        line.remove_prefix(at + 1);
    }
}

std::vector<CandidatePage> pages_of(std::string_view lines) {
    std::vector<CandidatePage> pages;
    if (lines.empty()) return pages;
    for (std::string_view line : cut(lines, '\n')) {
        const auto fields = cut(line, '\t');
        CandidatePage page;
        page.doc_id = "doc-" + std::to_string(pages.size());
        page.rel_path = std::string(fields[0]);
        if (fields.size() > 1) page.title = std::string(fields[1]);
        for (std::size_t i = 2; i < fields.size(); ++i) page.aliases.emplace_back(fields[i]);
        pages.push_back(std::move(page));
    }
    return pages;
}

std::string lower(std::string_view text) { return unicode::to_lower(text); }

std::string_view without_md(std::string_view text) {
    while (text.ends_with(".md")) text.remove_suffix(3);
    return text;
}

std::string_view file_name(std::string_view rel_path) {
    const auto slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// The page of the smallest path among those a pass found, the earliest on a tie.
template <class Matches>
std::optional<std::string> first_by_path(const std::vector<CandidatePage>& pages, Matches matches) {
    const CandidatePage* best = nullptr;
    for (const auto& page : pages)
        if (matches(page) && (best == nullptr || page.rel_path < best->rel_path)) best = &page;
    if (best == nullptr) return std::nullopt;
    return best->doc_id;
}

std::optional<std::string> resolve_plainly(std::string_view target, const std::vector<CandidatePage>& pages) {
    const std::string key = lower(text::trim(target));
    if (key.empty()) return std::nullopt;
    if (auto found = first_by_path(pages, [&](const CandidatePage& page) {
            return page.title && lower(text::trim(*page.title)) == key;
        }))
        return found;
    if (auto found = first_by_path(pages, [&](const CandidatePage& page) {
            for (const auto& alias : page.aliases)
                if (lower(text::trim(alias)) == key) return true;
            return false;
        }))
        return found;
    if (auto found = first_by_path(pages, [&](const CandidatePage& page) {
            return lower(without_md(file_name(page.rel_path))) == key;
        }))
        return found;
    if (auto found = first_by_path(pages, [&](const CandidatePage& page) {
            return without_md(lower(page.rel_path)).ends_with(key);
        }))
        return found;
    // An empty loose form (a target of "-" and "_" only) matches nothing, not every page
    // whose names have no loose form either.
    const std::string loose = watcher::humanize(target);
    if (loose.empty()) return std::nullopt;
    return first_by_path(pages, [&](const CandidatePage& page) {
        if (watcher::humanize(page.title.value_or("")) == loose) return true;
        if (watcher::humanize(lower(without_md(file_name(page.rel_path)))) == loose) return true;
        for (const auto& alias : page.aliases)
            if (watcher::humanize(alias) == loose) return true;
        return false;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [target, rest] = fuzz::split_first_line(fuzz::text(data, size));
    const auto pages = pages_of(rest);
    const watcher::LinkCandidates candidates(pages);
    if (candidates.resolve(target) != resolve_plainly(target, pages)) __builtin_trap();
    return 0;
}
