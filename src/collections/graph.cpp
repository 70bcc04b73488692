/*
 * Turns index rows and claim lines into two graph payloads without keeping state between calls.
 * For the project graph, node_of and edge_of convert rows. Claims from scan_claim_authors and the
 * index from person_handle_index meet in claim_edges, and assemble joins both edge sources,
 * removes repeats, counts degrees and applies the limit. For the space graph, assemble_space
 * builds nuclei from folders, groups pages into entities, then merges ownership and link edges
 * through offer. Its links must be handled after the groups, because an entity's id is known only
 * once its group is complete.
 */
#include "collections/graph.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::graph {

namespace fs = std::filesystem;

namespace {

// A folder, or a file, by its own type: a link is neither, so it is never followed.
fs::file_type own_type(const fs::path& path) {
    // With an error code the call does not throw; a missing or unreadable path yields a type that
    // is neither directory nor regular, so callers pass over it.
    std::error_code error;
    return fs::symlink_status(path, error).type();
}

// The dated claim line: a list item, possibly struck through, a date in brackets, then the author's
// handle. ICU's \w, \d and \s are the Unicode classes.
constexpr const char* CLAIM_PATTERN = R"(^\s*-\s*(?:~~)?\[\d{4}-\d{2}-\d{2}\]\s*@([\w.\-]+))";

// Appends one (key, handle) pair for each matching line. The ICU status is fresh per line, so a
// line that fails leaves the others unaffected. For "- ~~[2024-01-05] @Ana.B: text" the group
// stops at the colon and "ana.b" is stored, in lower case like the keys of person_handle_index.
void scan_note(const icu::RegexPattern& pattern, const std::string& key, const std::string& text,
               std::vector<std::pair<std::string, std::string>>& out) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        // Text ending in a newline has no further line after it, and empty text has none at all;
        // both stop here.
        if (last && start == text.size()) break;
        std::string_view line(text.data() + start, (last ? text.size() : end) - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), line.size()));
        // The matcher refers to the input string rather than copying it, so input must be declared
        // first and outlive it.
        std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
        // lookingAt ties the match to the line's start but not its end, so any text may follow the
        // handle.
        if (U_SUCCESS(status) && matcher->lookingAt(status) && U_SUCCESS(status)) {
            std::string handle;
            matcher->group(1, status).toUTF8String(handle);
            if (U_SUCCESS(status)) out.emplace_back(key, unicode::to_lower(handle));
        }
        if (last) break;
        start = end + 1;
    }
}

// The key is compared for equality with PageRow::rel_path in claim_edges, so it has to be relative
// to the root and use "/". lexically_relative works on the text of the paths and does not resolve
// links.
std::string relative_key(const fs::path& path, const fs::path& root) {
    std::string key = path.lexically_relative(root).generic_string();
    std::replace(key.begin(), key.end(), '\\', '/');
    return unicode::decode_lossy(key);
}

}  // namespace

// ---- The project graph ----

std::string top_folder(const std::string& rel_path) {
    std::size_t slash = rel_path.find('/');
    return slash == std::string::npos ? std::string() : rel_path.substr(0, slash);
}

// The values are positional and must follow RawNode's field order, with kind before folder;
// swapping two strings would still compile.
RawNode node_of(const PageRow& page) {
    return {page.doc_id, page.title.value_or(""), page.type.value_or("doc"), top_folder(page.rel_path),
            page.icon_color};
}

// The property goes into the label, which assemble counts as part of an edge's identity, so two
// properties linking the same pair of documents stay two edges.
RawEdge edge_of(const LinkRow& link) {
    if (!link.prop_key) return {link.src_doc_id, link.dst_doc_id, "body", std::nullopt};
    return {link.src_doc_id, link.dst_doc_id, "prop", link.prop_key};
}

// The order of pages matters. "Ana Ruiz" with alias "AR" claims "ana ruiz", "ana" and "ar"; a
// later "Ana Lopez" adds just "ana lopez", since "ana" is taken.
std::map<std::string, std::string> person_handle_index(const std::vector<PageRow>& pages) {
    std::map<std::string, std::string> handles;
    for (const PageRow& page : pages) {
        if (page.type != "person") continue;
        std::vector<std::string> candidates;
        if (page.title) {
            candidates.push_back(unicode::to_lower(*page.title));
            std::vector<std::string_view> words = unicode::split_white_space(*page.title);
            if (!words.empty()) candidates.push_back(unicode::to_lower(words.front()));
        }
        for (const std::string& alias : page.aliases) candidates.push_back(unicode::to_lower(alias));
        for (std::string& candidate : candidates) {
            // emplace leaves an existing key's owner in place. It may still consume the moved
            // string, so candidate must not be read afterwards.
            if (candidate.size() >= 2) handles.emplace(std::move(candidate), page.doc_id);
        }
    }
    return handles;
}

// Collects the starting folders first, then walks them with an explicit stack instead of
// recursion. Claims come out in directory listing order, which the file system does not promise to
// be sorted.
std::vector<std::pair<std::string, std::string>> scan_claim_authors(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> claims;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(CLAIM_PATTERN), 0, parse_error, status));
    // Without a usable pattern there is nothing to match, so the graph simply gets no claims.
    if (U_FAILURE(status)) return claims;

    std::vector<fs::path> folders;
    if (own_type(root / "Knowledge") == fs::file_type::directory) folders.push_back(root / "Knowledge");
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::path inner = it->path() / "Knowledge";
        // Both tests are needed: checking inner examines just the last path component as a link,
        // and would pass through a linked parent folder.
        if (own_type(it->path()) == fs::file_type::directory && own_type(inner) == fs::file_type::directory) {
            folders.push_back(inner);
        }
    }
    while (!folders.empty()) {
        // Moved out before pop_back destroys the element. A reference would not do either, as the
        // loop below pushes to the same vector.
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        // Each folder has its own error code, so a failed listing ends that folder and the walk
        // goes on with the rest of the stack.
        std::error_code listing;
        for (fs::directory_iterator it(folder, listing), end; !listing && it != end; it.increment(listing)) {
            const fs::path& path = it->path();
            const fs::file_type type = own_type(path);
            if (type == fs::file_type::directory) {
                folders.push_back(path);
                continue;
            }
            if (type != fs::file_type::regular || path.extension() != ".md") continue;
            std::string text;
            try {
                text = atomic_file::read_contents(path);
            } catch (const Error&) {
                continue;
            }
            // The conversion in scan_note would replace broken bytes instead of reporting them, so
            // the whole note is dropped here.
            if (!unicode::is_valid_utf8(text)) continue;
            scan_note(*pattern, relative_key(path, root), text, claims);
        }
    }
    return claims;
}

// Several claims by one person in one note give equal edges; they are left in and collapse in
// assemble.
std::vector<RawEdge> claim_edges(const std::vector<std::pair<std::string, std::string>>& claims,
                                 const std::vector<PageRow>& pages,
                                 const std::map<std::string, std::string>& handles) {
    std::unordered_map<std::string, std::string> by_path;
    for (const PageRow& page : pages) by_path[page.rel_path] = page.doc_id;
    std::vector<RawEdge> edges;
    for (const auto& [path, handle] : claims) {
        auto note = by_path.find(path);
        auto person = handles.find(handle);
        // The two end checks must come before the comparison, which dereferences both iterators.
        if (note == by_path.end() || person == handles.end() || note->second == person->second) continue;
        edges.push_back({person->second, note->second, "claim_author", std::nullopt});
    }
    return edges;
}

// Example: edges A to B twice and A to A once, all of one kind and label, leave two edges, with
// degree 3 for A and 1 for B. With a limit of 1 just A and its self-edge remain, and A still
// reports 3.
GraphPayload assemble(std::vector<RawNode> nodes, std::vector<RawEdge> edges, std::size_t limit) {
    std::unordered_set<std::string> ids;
    for (const RawNode& node : nodes) ids.insert(node.id);

    using Key = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
    std::set<Key> seen;
    std::vector<RawEdge> kept;
    std::unordered_map<std::string, std::size_t> degree;
    for (RawEdge& edge : edges) {
        if (!ids.contains(edge.src) || !ids.contains(edge.dst)) continue;
        // The set takes copies of the strings, which keeps edge intact for the degree counts and
        // the move below.
        if (!seen.insert({edge.src, edge.dst, edge.kind, edge.label}).second) continue;
        ++degree[edge.src];
        ++degree[edge.dst];
        kept.push_back(std::move(edge));
    }

    GraphPayload payload;
    payload.truncated = nodes.size() > limit;
    payload.nodes.reserve(nodes.size());
    for (RawNode& node : nodes) {
        // The lookup must precede the push, which moves node.id away.
        auto found = degree.find(node.id);
        payload.nodes.push_back({std::move(node.id), std::move(node.title), std::move(node.kind),
                                 std::move(node.icon_color), found == degree.end() ? 0 : found->second,
                                 std::move(node.folder)});
    }
    if (payload.truncated) {
        // Sorting happens just when nodes must be cut; otherwise they keep the order they were
        // given in. Nodes equal in degree and title also keep that order.
        std::stable_sort(payload.nodes.begin(), payload.nodes.end(),
                         [](const GraphNode& a, const GraphNode& b) {
                             if (a.degree != b.degree) return a.degree > b.degree;
                             return a.title < b.title;
                         });
        payload.nodes.resize(limit);
        // Rebuilt from the surviving nodes, so that the loop below drops edges with an end that
        // was cut.
        ids.clear();
        for (const GraphNode& node : payload.nodes) ids.insert(node.id);
    }
    for (RawEdge& edge : kept) {
        if (!ids.contains(edge.src) || !ids.contains(edge.dst)) continue;
        payload.edges.push_back({std::move(edge.src), std::move(edge.dst), std::move(edge.kind),
                                 std::move(edge.label), "extracted"});
    }
    return payload;
}

// ---- The space graph ----

namespace {

// The edge map in assemble_space stores views of these literals, which live as long as the
// program.
constexpr std::string_view EXTRACTED = "extracted";
constexpr std::string_view INFERRED = "inferred";

// An absent type equals none of these, so a page that passes has a type and assemble_space can
// dereference it.
bool is_entity_type(const std::optional<std::string>& type) {
    return type == "person" || type == "concept" || type == "decision" || type == "organization";
}

// A person's e-mail, else its member handle, trimmed and lower-cased; none when neither is text.
std::optional<std::string> identity_of(const SpacePageRow& page) {
    if (page.type != "person" || !page.prop_data.is_object()) return std::nullopt;
    // The order sets the preference. A blank or non-text e-mail falls through to the member
    // handle: an e-mail of spaces with member " Ana " gives "ana".
    for (const char* key : {"email", "member"}) {
        auto value = page.prop_data.find(key);
        if (value == page.prop_data.end() || !value->is_string()) continue;
        std::string text = unicode::to_lower(unicode::trim_white_space(value->get_ref<const std::string&>()));
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

struct Entry {
    std::string doc_id;
    std::string folder;
    std::string title;
};

// The pages taken to describe one entity. A group is created together with its first entry, so it
// is never empty when the entities are built.
struct Group {
    std::vector<Entry> entries;
    std::string kind;
    // True when the pages were joined by an identity rather than by title; it decides the
    // confidence.
    bool keyed = false;
};

// Edges by (entity, nucleus), their confidence one of the two constants above; an offered "extracted"
// upgrades a stored "inferred", nothing else changes a stored confidence.
void offer(std::map<std::pair<std::string, std::string>, std::string_view>& edges, const std::string& entity,
           const std::string& nucleus, std::string_view confidence) {
    // Because a confidence can rise but not fall, the result does not depend on the order of
    // offers.
    auto [it, added] = edges.try_emplace({entity, nucleus}, confidence);
    if (!added && it->second == INFERRED && confidence == EXTRACTED) it->second = EXTRACTED;
}

}  // namespace

SpaceGraphPayload assemble_space(std::vector<SpacePageRow> pages,
                                 std::vector<std::pair<std::string, std::string>> links,
                                 std::vector<HomeProjectRef> home_projects, const std::string& project_name) {
    // Folders beginning with "_" or "." hold the system's own files (inline documents, settings).
    std::erase_if(pages, [](const SpacePageRow& page) {
        // The slash test limits this to folders: "_inline/a.md" goes, while "_a.md" at the root
        // stays. It also guarantees that the path has a first character.
        const std::size_t slash = page.rel_path.find('/');
        return slash != std::string::npos && (page.rel_path[0] == '_' || page.rel_path[0] == '.');
    });

    // Counts every remaining page, entity or not. The map's folder order also settles nuclei with
    // equal names in the stable sort below.
    std::map<std::string, std::size_t> counts;
    for (const SpacePageRow& page : pages) ++counts[top_folder(page.rel_path)];
    // Holds pointers into home_projects, which must not change while they are in use.
    std::unordered_map<std::string, const HomeProjectRef*> by_slug;
    for (const HomeProjectRef& home : home_projects) by_slug[home.slug] = &home;

    SpaceGraphPayload payload;
    for (const auto& [folder, count] : counts) {
        SpaceNucleus nucleus{folder, {}, {}, count};
        if (auto home = by_slug.find(folder); home != by_slug.end()) {
            nucleus.name = home->second->name;
            nucleus.uid = "agent:" + home->second->uid;
        } else if (!folder.empty()) {
            // Without a home project, "team-notes" is shown as "team notes" but keeps "team-notes"
            // as its uid.
            nucleus.name = folder;
            std::replace(nucleus.name.begin(), nucleus.name.end(), '-', ' ');
            nucleus.uid = folder;
        } else {
            nucleus.name = project_name;
            nucleus.uid = "space:" + project_name;
        }
        payload.nuclei.push_back(std::move(nucleus));
    }
    std::stable_sort(payload.nuclei.begin(), payload.nuclei.end(),
                     [](const SpaceNucleus& a, const SpaceNucleus& b) { return a.name < b.name; });

    // Groups in the order their first page comes, so that the entities' order before sorting is fixed.
    std::vector<std::string> keys;
    std::unordered_map<std::string, Group> groups;
    // Maps to the group key, not the entity id, which is unknown until all the group's pages are
    // in.
    std::unordered_map<std::string, std::string> entity_key_of_doc;
    std::unordered_map<std::string, std::string> folder_of_doc;
    for (const SpacePageRow& page : pages) {
        const std::string folder = top_folder(page.rel_path);
        // Recorded before the type test, because a link may start from a page that is no entity.
        folder_of_doc[page.doc_id] = folder;
        if (!is_entity_type(page.type)) continue;
        const std::optional<std::string> identity = identity_of(page);
        // Member "Ana" on a person gives "id:person:ana"; a concept titled " Graph Theory " gives
        // "title:concept:graph theory". The type keeps a person and a concept of one name apart,
        // and the prefix keeps identities from meeting titles.
        const std::string key =
            identity ? "id:" + *page.type + ":" + *identity
                     : "title:" + *page.type + ":" +
                           unicode::to_lower(unicode::trim_white_space(page.title.value_or("")));
        auto [it, added] = groups.try_emplace(key);
        if (added) keys.push_back(key);
        Group& group = it->second;
        group.kind = *page.type;
        group.keyed = group.keyed || identity.has_value();
        group.entries.push_back({page.doc_id, folder, page.title.value_or("")});
        entity_key_of_doc[page.doc_id] = key;
    }

    std::map<std::pair<std::string, std::string>, std::string_view> edges;
    std::unordered_map<std::string, std::string> entity_id_of_key;
    for (const std::string& key : keys) {
        const Group& group = groups.at(key);
        SpaceEntity entity;
        std::set<std::string> folders;
        std::size_t longest = 0;
        for (const Entry& entry : group.entries) {
            entity.doc_ids.push_back(entry.doc_id);
            folders.insert(entry.folder);
            // The longest title in bytes wins, and at equal length the later page's: "Ana", "Ana
            // Ruiz", "ANA RUIZ" gives "ANA RUIZ".
            if (entry.title.size() >= longest) {
                longest = entry.title.size();
                entity.title = entry.title;
            }
        }
        std::sort(entity.doc_ids.begin(), entity.doc_ids.end());
        // Taking the smallest document id makes the entity's id independent of page order: "d7"
        // and "d2" give "d2".
        entity.id = entity.doc_ids.front();
        entity.kind = group.kind;
        // Equal titles in different folders are a guess at sameness. A concept in "alpha" and
        // "beta" is inferred; within one folder, or joined by identity, it is extracted.
        const std::string_view confidence = folders.size() >= 2 && !group.keyed ? INFERRED : EXTRACTED;
        entity.confidence = confidence;
        entity_id_of_key[key] = entity.id;
        for (const Entry& entry : group.entries) offer(edges, entity.id, entry.folder, confidence);
        payload.entities.push_back(std::move(entity));
    }
    std::stable_sort(payload.entities.begin(), payload.entities.end(),
                     [](const SpaceEntity& a, const SpaceEntity& b) { return a.title < b.title; });

    for (const auto& [src, dst] : links) {
        auto target = entity_key_of_doc.find(dst);
        auto source = folder_of_doc.find(src);
        if (target == entity_key_of_doc.end() || source == folder_of_doc.end()) continue;
        // A link from "beta" raises that entity's edge to "beta" from inferred to extracted; its
        // edge to "alpha" and the entity's own confidence stay as they were. The lookup by key
        // succeeds because the loop over keys has given every group an id.
        offer(edges, entity_id_of_key.at(target->second), source->second, EXTRACTED);
    }

    bool root_reached = false;
    for (const auto& [key, confidence] : edges) {
        root_reached = root_reached || key.second.empty();
        payload.edges.push_back({key.first, key.second, std::string(confidence)});
    }
    // The root nucleus is the one with the empty id, matching the empty folder in an edge. Other
    // nuclei stay even when no edge reaches them.
    if (!root_reached) {
        std::erase_if(payload.nuclei, [](const SpaceNucleus& nucleus) { return nucleus.id.empty(); });
    }
    return payload;
}

}  // namespace pelko::graph
