#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

// Wikilinks between documents: finding them in a body or in front-matter values, deciding
// which indexed document a written target means, and rewriting a target when the document
// it names moves. Everything here is pure: no disk, no database.
namespace pelko::watcher {

// The link pattern shared by body and property links. Group 1 is the target (no "]" or "|");
// an optional "|" and a non-empty label follow, and the label is never stored. The pattern
// is matched by a dedicated scanner with leftmost-first, non-overlapping matches, so that a
// long line full of "[[" costs linear time; the text is kept for readers and tests.
inline constexpr std::string_view WIKILINK_RE = R"(\[\[([^\]|]+)(?:\|[^\]]+)?\]\])";

// One link occurrence: the target trimmed of white space, the snippet shown with a backlink,
// and the top-level front-matter key the link came from (none for a body link).
struct ExtractedLink {
    std::string target;
    std::string context;
    std::optional<std::string> prop_key;

    bool operator==(const ExtractedLink&) const = default;
};

// A document that a link may resolve to, as the pages index holds it.
struct CandidatePage {
    std::string doc_id;
    std::string rel_path;
    std::optional<std::string> title;
    std::vector<std::string> aliases;
};

// Every match of WIKILINK_RE in `text`, left to right: group 1 exactly as written.
std::vector<std::string_view> match_wikilinks(std::string_view text);

// The links of a document body (the text after its front matter), in line order and, within
// a line, in position order; the context is the whole line trimmed. Lines inside a fenced
// block, and the fence lines themselves, are not scanned.
std::vector<ExtractedLink> extract_body_links(std::string_view body);

// Appends the links found in one front-matter value under the top-level `key`: every match
// in a string (context "key: <string trimmed>"), recursing through arrays and objects (objects
// in ascending key order, still under `key`); null, booleans and numbers hold none.
void collect_value_links(const std::string& key, const json::Json& value, std::vector<ExtractedLink>& out);

// The body links of a whole document (front matter and body); a text without front matter
// is all body.
std::vector<ExtractedLink> extract_wikilinks(std::string_view text);

// The links in the property values of a document's front matter (every key but the reserved
// ones, so links in the title or aliases are not indexed), keys in ascending byte order.
// A front matter that cannot be read holds none.
std::vector<ExtractedLink> extract_frontmatter_links(std::string_view text);

// The links of a property-values object (the front matter without its reserved keys), its
// entries visited in ascending byte order of the keys. Anything but an object holds none.
std::vector<ExtractedLink> extract_props_links(const json::Json& props);

// Candidate pages with the comparison forms of every resolution pass worked out once, so that
// resolving all the links of a document, or of a whole project, costs a look-up per link rather
// than a pass over every page with its names lower-cased and humanized again.
class LinkCandidates {
public:
    explicit LinkCandidates(const std::vector<CandidatePage>& pages);

    // The doc_id of the page that `target` means, by the passes of resolve_link_target.
    std::optional<std::string> resolve(std::string_view target) const;

private:
    struct Entry {
        std::string doc_id;
        std::string rel_path;
        // The rel_path lower-cased, every trailing ".md" removed, for the path-suffix pass.
        std::string path;
    };
    using FormIndex = std::unordered_map<std::string, std::size_t>;

    // Records that page `index` has `form`; a form held by several pages keeps the one with the
    // smallest rel_path, the earliest of them on a tie.
    void add_form(FormIndex& forms, std::string form, std::size_t index);
    std::optional<std::string> found(const FormIndex& forms, const std::string& form) const;

    std::vector<Entry> entries_;
    FormIndex titles_;
    FormIndex aliases_;
    FormIndex stems_;
    FormIndex loose_;
};

// The doc_id of the page that `target` means, by title, alias, file name, path suffix and
// finally the loose (humanized) form, the first pass with a match deciding and ties going to
// the smallest rel_path; none when no pass matches.
std::optional<std::string> resolve_link_target(std::string_view target,
                                               const std::vector<CandidatePage>& pages);

// `text` with every link whose target is exactly `old_target` (case-sensitive, no blanks
// around it) retargeted to `new_target`, keeping any "|" and label. Fenced blocks are left
// alone. Lines come back joined with "\n" even when nothing matched, so callers compare the
// result with the input to learn whether anything changed.
std::string rewrite_wikilink(std::string_view text, std::string_view old_target, std::string_view new_target);

// True when `target` holds a "/" and names the document at `rel_path` by the end of its path
// (case-insensitive, without the ".md" suffix).
bool is_path_anchored(std::string_view rel_path, std::string_view target);

// The LIKE pattern (escape character "\") for every path strictly below `folder`.
std::string like_dir_prefix(std::string_view folder);

}  // namespace pelko::watcher
