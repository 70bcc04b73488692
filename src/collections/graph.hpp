#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The two graphs the front end draws, read from the index and written nowhere: the document
// graph of a project (documents, the links between them, and the claims that tie a person's page
// to the notes citing that person) and the entity graph of a space (folders as nuclei, the people,
// concepts, decisions and organisations its documents describe, and where each is documented or
// linked from). The payloads carry camelCase keys.
namespace pelko::graph {

using Json = json::Json;

// ---- Rows read from the index ----

// A live document of the project: valid, not archived, no collection member.
struct PageRow {
    std::string doc_id;
    std::string rel_path;
    std::optional<std::string> title;
    std::optional<std::string> type;
    std::optional<std::string> icon_color;
    std::vector<std::string> aliases;
};

struct SpacePageRow {
    std::string doc_id;
    std::string rel_path;
    std::optional<std::string> title;
    std::optional<std::string> type;
    Json prop_data = Json::object();
};

// A resolved link; `prop_key` names the front-matter property it came from, none for the body.
struct LinkRow {
    std::string src_doc_id;
    std::string dst_doc_id;
    std::optional<std::string> prop_key;
};

// A home project of the space's workspace: its folder slug, its name and its `project_uid`.
struct HomeProjectRef {
    std::string slug;
    std::string name;
    std::string uid;
};

// ---- The project graph ----

struct RawNode {
    std::string id;
    std::string title;
    std::string kind;
    std::string folder;
    std::optional<std::string> icon_color;
};

struct RawEdge {
    std::string src;
    std::string dst;
    std::string kind;
    std::optional<std::string> label;
};

struct GraphNode {
    std::string id;
    std::string title;
    std::string kind;
    std::optional<std::string> icon_color;
    std::size_t degree = 0;
    std::string folder;

    static constexpr std::string_view NAME = "GraphNode";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GraphNode::id),         record::field("title", &GraphNode::title),
        record::field("kind", &GraphNode::kind),     record::field("iconColor", &GraphNode::icon_color),
        record::field("degree", &GraphNode::degree), record::field("folder", &GraphNode::folder),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct GraphEdge {
    std::string src;
    std::string dst;
    std::string kind;
    std::optional<std::string> label;
    std::string confidence;

    static constexpr std::string_view NAME = "GraphEdge";
    static constexpr auto FIELDS = std::tuple{
        record::field("src", &GraphEdge::src),
        record::field("dst", &GraphEdge::dst),
        record::field("kind", &GraphEdge::kind),
        record::field("label", &GraphEdge::label),
        record::field("confidence", &GraphEdge::confidence),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct GraphPayload {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    bool truncated = false;

    static constexpr std::string_view NAME = "GraphPayload";
    static constexpr auto FIELDS = std::tuple{
        record::field("nodes", &GraphPayload::nodes),
        record::field("edges", &GraphPayload::edges),
        record::field("truncated", &GraphPayload::truncated),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// The most nodes a project graph carries.
inline constexpr std::size_t NODE_LIMIT = 2000;

// The part of a project-relative path before its first "/", empty at the project root.
std::string top_folder(const std::string& rel_path);

// A page as a node: no title is the empty title, no type the kind "doc".
RawNode node_of(const PageRow& page);

// A link as a "body" edge, or a "prop" edge labelled with its property.
RawEdge edge_of(const LinkRow& link);

// Handle to doc id over the "person" pages: each offers its lower-cased title, the title's first
// word and its aliases; handles shorter than 2 bytes are dropped and the first page to offer one
// keeps it.
std::map<std::string, std::string> person_handle_index(const std::vector<PageRow>& pages);

// (project-relative note path, lower-cased handle) for every dated claim line of the ".md" notes
// below `<root>/Knowledge` and below the `Knowledge` folder of each top-level folder, at any depth.
// Links are never followed, so a linked folder or note, inside or outside the project, is passed
// over; unreadable folders and notes are skipped. Never fails.
std::vector<std::pair<std::string, std::string>> scan_claim_authors(const std::filesystem::path& root);

// The "claim_author" edges, person to note, of the claims whose note is a page and whose handle a
// person owns; a person's claim on their own page gives none.
std::vector<RawEdge> claim_edges(const std::vector<std::pair<std::string, std::string>>& claims,
                                 const std::vector<PageRow>& pages,
                                 const std::map<std::string, std::string>& handles);

// The payload: edges between given nodes, each distinct one once, degrees counted over them (a
// self-edge counts twice); past `limit` nodes, the highest degrees first (ties by title) are
// kept and `truncated` is set, degrees staying as counted before the cut.
GraphPayload assemble(std::vector<RawNode> nodes, std::vector<RawEdge> edges, std::size_t limit);

// ---- The space graph ----

struct SpaceNucleus {
    std::string id;
    std::string name;
    std::string uid;
    std::size_t doc_count = 0;

    static constexpr std::string_view NAME = "SpaceNucleus";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &SpaceNucleus::id),
        record::field("name", &SpaceNucleus::name),
        record::field("uid", &SpaceNucleus::uid),
        record::field("docCount", &SpaceNucleus::doc_count),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct SpaceEntity {
    std::string id;
    std::string title;
    std::string kind;
    std::string confidence;
    std::vector<std::string> doc_ids;

    static constexpr std::string_view NAME = "SpaceEntity";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &SpaceEntity::id),          record::field("title", &SpaceEntity::title),
        record::field("kind", &SpaceEntity::kind),      record::field("confidence", &SpaceEntity::confidence),
        record::field("docIds", &SpaceEntity::doc_ids),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct SpaceEdge {
    std::string entity;
    std::string nucleus;
    std::string confidence;

    static constexpr std::string_view NAME = "SpaceEdge";
    static constexpr auto FIELDS = std::tuple{
        record::field("entity", &SpaceEdge::entity),
        record::field("nucleus", &SpaceEdge::nucleus),
        record::field("confidence", &SpaceEdge::confidence),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct SpaceGraphPayload {
    std::vector<SpaceNucleus> nuclei;
    std::vector<SpaceEntity> entities;
    std::vector<SpaceEdge> edges;

    static constexpr std::string_view NAME = "SpaceGraphPayload";
    static constexpr auto FIELDS = std::tuple{
        record::field("nuclei", &SpaceGraphPayload::nuclei),
        record::field("entities", &SpaceGraphPayload::entities),
        record::field("edges", &SpaceGraphPayload::edges),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// Nuclei by top folder (a home project's folder named after it, the root after the project and
// kept only when an edge reaches it), entities by type and identity (e-mail or member for a
// person) or normalised title, and an edge from each entity to every nucleus that documents or
// links to it. Folders beginning with "_" or "." count nowhere.
SpaceGraphPayload assemble_space(std::vector<SpacePageRow> pages,
                                 std::vector<std::pair<std::string, std::string>> links,
                                 std::vector<HomeProjectRef> home_projects, const std::string& project_name);

// ---- The commands' reads ----

// The document graph of the project from the index and its knowledge notes.
GraphPayload graph_project(const db::Pool& pool, const std::string& project_id);

// The entity graph of the project with its workspace's home projects; fails for a missing project.
SpaceGraphPayload graph_space(const db::Pool& pool, const std::string& project_id);

}  // namespace pelko::graph
