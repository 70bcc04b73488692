/*
 * Checks how pages and the links between them become graphs, first on rows built in memory and
 * then through commands over an index filled from files. The project graph joins documents by body
 * links, properties and claims, merges repeated edges and keeps the best connected nodes when
 * there are too many. The space graph merges pages about the same person or concept into one
 * entity and ties it to the top-level folders, called nuclei, that hold those pages. In the
 * command tests the order of writing matters, because a link resolves only to a page that is
 * already indexed.
 */
#include "collections/graph.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/changes.hpp"
#include "support/pg.hpp"
#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using graph::RawEdge;
using graph::RawNode;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

RawNode node(const std::string& id, const std::string& title = "") {
    return {id, title, "doc", "", std::nullopt};
}

RawEdge body(const std::string& src, const std::string& dst) { return {src, dst, "body", std::nullopt}; }

// The key becomes the edge's label, so two properties between the same pages stay two edges.
RawEdge prop(const std::string& src, const std::string& dst, const std::string& key) {
    return {src, dst, "prop", key};
}

// A node that is absent gives 0, the same as one without edges, so only a degree above 0 shows
// that the node is there.
std::size_t degree_of(const graph::GraphPayload& payload, const std::string& id) {
    for (const graph::GraphNode& n : payload.nodes) {
        if (n.id == id) return n.degree;
    }
    return 0;
}

TEST(GraphAssembly, EdgesJoinGivenNodesOnceEachAndCountDegrees) {
    // Eight edges go in and four come out. The repeated body link and the repeated "owner" are
    // each merged into one, and both edges with Z are dropped because no such node was given.
    graph::GraphPayload payload =
        graph::assemble({node("A"), node("B"), node("C")},
                        {body("A", "B"), body("A", "B"), prop("A", "B", "owner"), prop("A", "B", "owner"),
                         prop("A", "B", "reviewer"), body("C", "C"), body("A", "Z"), body("Z", "A")},
                        graph::NODE_LIMIT);
    ASSERT_EQ(payload.edges.size(), 4u);
    // Compared as text because the order of the keys is part of the output; comparing parsed Json
    // values would ignore it.
    EXPECT_EQ(payload.edges[0].to_json().dump(),
              R"({"src":"A","dst":"B","kind":"body","label":null,"confidence":"extracted"})");
    EXPECT_EQ(payload.edges[1].label, "owner");
    EXPECT_EQ(payload.edges[2].label, "reviewer");
    // Degrees are counted after repeats are merged: A has one body link, "owner" and "reviewer",
    // so 3 and not 5.
    EXPECT_EQ(degree_of(payload, "A"), 3u);
    EXPECT_EQ(degree_of(payload, "B"), 3u);
    // A self-link touches its node at both ends.
    EXPECT_EQ(degree_of(payload, "C"), 2u);
    EXPECT_FALSE(payload.truncated);
    EXPECT_EQ(payload.nodes[0].to_json().dump(),
              R"({"id":"A","title":"","kind":"doc","iconColor":null,"degree":3,"folder":""})");
    EXPECT_EQ(payload.to_json().dump().substr(0, 10), R"({"nodes":[)");
}

TEST(GraphAssembly, PastTheLimitTheBestConnectedNodesStayWithTheirDegrees) {
    std::vector<RawNode> nodes;
    for (std::size_t i = 0; i < graph::NODE_LIMIT; ++i) nodes.push_back(node("N" + std::to_string(i), "t"));
    // Exactly at the limit nothing is cut, and the nodes keep their input order.
    graph::GraphPayload exact = graph::assemble(nodes, {}, graph::NODE_LIMIT);
    EXPECT_FALSE(exact.truncated);
    ASSERT_EQ(exact.nodes.size(), graph::NODE_LIMIT);
    EXPECT_EQ(exact.nodes.front().id, "N0");
    EXPECT_EQ(exact.nodes.back().id, "N1999");

    // One more node: among the nodes without edges the one with the greatest title goes.
    nodes.back().title = "zz";
    nodes.push_back(node("EXTRA", "a"));
    // N5 has degree 2, and N1999, EXTRA, N6 and N7 have 1 each. Among those four the titles "a",
    // "t", "t" and "zz" decide, which puts N1999 last of them but still ahead of all nodes without
    // edges. Of these, N1998 is last in the input and is the one that goes.
    graph::GraphPayload cut = graph::assemble(
        nodes, {body("N5", "N1999"), body("N5", "EXTRA"), body("N6", "N7")}, graph::NODE_LIMIT);
    EXPECT_TRUE(cut.truncated);
    ASSERT_EQ(cut.nodes.size(), graph::NODE_LIMIT);
    // By degree, then title; nodes equal in both keep their input order, so the last of them goes.
    Strings first;
    for (std::size_t i = 0; i < 6; ++i) first.push_back(cut.nodes[i].id);
    EXPECT_EQ(first, (Strings{"N5", "EXTRA", "N6", "N7", "N1999", "N0"}));
    EXPECT_EQ(cut.nodes[0].degree, 2u);
    EXPECT_EQ(cut.nodes.back().id, "N1997");
    // All edges survive, since a node with an edge ranks above the one that was cut.
    EXPECT_EQ(cut.edges.size(), 3u);
}

TEST(GraphAssembly, TheDroppedNodeTakesItsEdgesAlong) {
    std::vector<RawNode> nodes = {node("A", "a"), node("B", "b"), node("C", "c")};
    // C reaches 3 because its self-link counts twice on top of the link from B. With a limit of 2,
    // A goes and takes its link to B along.
    graph::GraphPayload cut = graph::assemble(nodes, {body("A", "B"), body("B", "C"), body("C", "C")}, 2);
    EXPECT_TRUE(cut.truncated);
    Strings ids;
    for (const graph::GraphNode& n : cut.nodes) ids.push_back(n.id);
    // Degrees: A 1, B 2, C 3.
    EXPECT_EQ(ids, (Strings{"C", "B"}));
    ASSERT_EQ(cut.edges.size(), 2u);
    EXPECT_EQ(cut.edges[0].src, "B");
    EXPECT_EQ(degree_of(cut, "B"), 2u) << "degrees are counted before the cut";
}

TEST(GraphAssembly, PersonHandlesComeFromTitlesFirstWordsAndAliases) {
    // A page of type person offers its whole title, the first word of it and its aliases, all in
    // lower case, including letters outside ASCII such as É. "ann" is wanted by both P1 and P2 and
    // stays with P1, the earlier page. The document D1 gives nothing. The title "X" gives no
    // handle either, while the alias "Ö" does; in UTF-8 the first is one byte long and the second
    // two.
    std::vector<graph::PageRow> pages = {
        {"P1", "people/ann.md", "Ann Lee", "person", std::nullopt, {"Annie"}},
        {"P2", "people/ann2.md", "Ann", "person", std::nullopt, {}},
        {"P3", "people/x.md", "X", "person", std::nullopt, {"Ö"}},
        {"D1", "notes/planner.md", "Planner", "doc", std::nullopt, {}},
        {"P4", "people/émile.md", "ÉMILE Zola", "person", std::nullopt, {}},
    };
    std::map<std::string, std::string> handles = graph::person_handle_index(pages);
    EXPECT_EQ(handles, (std::map<std::string, std::string>{{"ann lee", "P1"},
                                                           {"ann", "P1"},
                                                           {"annie", "P1"},
                                                           {"ö", "P3"},
                                                           {"émile zola", "P4"},
                                                           {"émile", "P4"}}));
}

TEST(GraphAssembly, ClaimScanReadsEveryKnowledgeFolderAndFollowsNoLink) {
    const fs::path root = test::temp_dir("claims");
    const fs::path outside = test::temp_dir("claims-outside");
    // Binary mode keeps the "\r\n" in the text as it is on every platform.
    auto put = [&](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    // Three of the five lines are claims: a struck-out opening before the date is allowed, and so
    // is "-[2025-02-04]@last" without spaces or a final newline. "@other" is no claim, as closing
    // tildes stand between date and handle, nor is "@nobody", whose date has no brackets. Handles
    // come back in lower case with their dots and hyphens kept.
    put(root / "Knowledge/a/b/n.md",
        "# Notes\n- [2025-01-31] @Plan.ner closed the review\r\n  - ~~[2025-02-01]~~ @other\n"
        "- ~~[2025-02-02] @Ann-Lee struck\n- 2025-02-03 @nobody\n-[2025-02-04]@last");
    put(root / "X/Knowledge/n.md", "- [2024-12-31] @ann\n");
    // The ending must be ".md" in lower case, so this file is passed over.
    put(root / "X/Knowledge/upper.MD", "- [2024-12-31] @upper\n");
    // One level too deep: a Knowledge folder counts at the root or directly inside a top-level
    // folder.
    put(root / "X/deep/Knowledge/n.md", "- [2024-12-31] @deep\n");
    put(root / "Y/n.md", "- [2024-12-31] @elsewhere\n");
    put(outside / "secret.md", "- [2024-12-31] @outside\n");
    // This link leads back to the root, so a scan that followed it would go round in circles. The
    // others lead outside through a folder, a single file and a Knowledge folder that is itself a
    // link; "@outside" in the result would show that one was followed.
    fs::create_directory_symlink("..", root / "Knowledge/loop");
    fs::create_directory_symlink(outside, root / "Knowledge/linked");
    fs::create_symlink(outside / "secret.md", root / "Knowledge/secret.md");
    fs::create_directories(root / "Z");
    fs::create_directory_symlink(outside, root / "Z/Knowledge");

    auto claims = graph::scan_claim_authors(root);
    // Directory iteration has no fixed order, so the result is sorted before it is compared.
    std::sort(claims.begin(), claims.end());
    using Claims = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(claims, (Claims{{"Knowledge/a/b/n.md", "ann-lee"},
                              {"Knowledge/a/b/n.md", "last"},
                              {"Knowledge/a/b/n.md", "plan.ner"},
                              {"X/Knowledge/n.md", "ann"}}));
    // A missing root gives an empty list and does not throw.
    EXPECT_TRUE(graph::scan_claim_authors(root / "missing").empty());
}

TEST(GraphAssembly, ClaimsBecomeEdgesFromThePersonToTheCitingNote) {
    std::vector<graph::PageRow> pages = {
        {"P1", "people/ann.md", "Ann", "person", std::nullopt, {}},
        {"N1", "Knowledge/n.md", "Note", "doc", std::nullopt, {}},
    };
    auto handles = graph::person_handle_index(pages);
    // Two of the five claims become edges. A claim on Ann's own page would link her to herself,
    // "gone.md" has no page, and "bob" is nobody's handle. The repeated claim stays double here,
    // and assemble merges it further down.
    std::vector<RawEdge> edges = graph::claim_edges({{"Knowledge/n.md", "ann"},
                                                     {"Knowledge/n.md", "ann"},
                                                     {"people/ann.md", "ann"},
                                                     {"Knowledge/gone.md", "ann"},
                                                     {"Knowledge/n.md", "bob"}},
                                                    pages, handles);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].src, "P1");
    EXPECT_EQ(edges[0].dst, "N1");
    EXPECT_EQ(edges[0].kind, "claim_author");
    std::vector<RawNode> nodes = {graph::node_of(pages[0]), graph::node_of(pages[1])};
    EXPECT_EQ(graph::assemble(nodes, edges, graph::NODE_LIMIT).edges.size(), 1u)
        << "repeated claims are one edge";
}

// ---- The space graph ----

graph::SpacePageRow space_page(const std::string& id, const std::string& rel, std::optional<std::string> type,
                               std::optional<std::string> title, Json data = Json::object()) {
    // The row takes the title before the type, the reverse of this helper's parameters. Both are
    // optional strings, so swapping them by mistake would still compile.
    return {id, rel, std::move(title), std::move(type), std::move(data)};
}

// Going through text gives a plain Json value, so the checks below do not depend on the order of
// keys.
Json space_json(const graph::SpaceGraphPayload& payload) { return Json::parse(payload.to_json().dump()); }

TEST(SpaceGraph, EntitiesNucleiAndEdgesFollowTheRules) {
    // The two Anns are one person because their e-mails agree once trimmed and put in lower case;
    // the two ideas are one concept because their titles do. H1 and H2 lie in folders beginning
    // with "_" or "." and count nowhere. M1's e-mail is a number and cannot be used, yet the page
    // is still an entity. D1's type is "Person" with a capital, so it is only counted as a
    // document.
    std::vector<graph::SpacePageRow> pages = {
        space_page("P2", "team-a/ann.md", "person", "Ann", {{"email", " Ann@Example.com "}}),
        space_page("P1", "team-b/ann-lee.md", "person", "Ann Lee", {{"email", "ann@example.com"}}),
        space_page("C2", "team-a/idea.md", "concept", "Idea"),
        space_page("C1", "team-b/idea.md", "concept", " idea "),
        space_page("R1", "root.md", "doc", "Root"),
        space_page("H1", "_x/hidden.md", "concept", "Hidden"),
        space_page("H2", ".cfg/hidden.md", "concept", "Idea"),
        space_page("U1", "_root-file.md", "doc", "Root file"),
        space_page("M1", "agent-folder/m.md", "person", "Mia", {{"email", 5}, {"member", "MIA"}}),
        space_page("D1", "agent-folder/d.md", "Person", "Capital"),
    };
    std::vector<std::pair<std::string, std::string>> links = {{"C2", "C1"}, {"H1", "P1"}, {"R1", "R1"}};
    graph::SpaceGraphPayload payload =
        graph::assemble_space(pages, links, {{"agent-folder", "Agent Folder", "uid-1"}}, "Acme");
    // Each entity takes the smallest id among its pages and that page's title as written: C1
    // stands first though C2 came first in the input. A match by title across folders is
    // "inferred", one by e-mail "extracted".
    Json out = space_json(payload);

    // The listed folder takes its given name, and its uid gets the prefix "agent:". Other folders
    // use their own name as uid and show it with spaces for hyphens. The count covers pages that
    // are no entity too, so agent-folder has 2 with M1 and D1.
    EXPECT_EQ(
        out["nuclei"],
        (Json::array(
            {{{"id", "agent-folder"}, {"name", "Agent Folder"}, {"uid", "agent:uid-1"}, {"docCount", 2}},
             {{"id", "team-a"}, {"name", "team a"}, {"uid", "team-a"}, {"docCount", 2}},
             {{"id", "team-b"}, {"name", "team b"}, {"uid", "team-b"}, {"docCount", 2}}})))
        << "the root nucleus goes: no entity reaches it";
    // " idea " sorts before "Ann Lee": titles compare byte by byte, the space first.
    EXPECT_EQ(out["entities"], (Json::array({
                                   {{"id", "C1"},
                                    {"title", " idea "},
                                    {"kind", "concept"},
                                    {"confidence", "inferred"},
                                    {"docIds", {"C1", "C2"}}},
                                   {{"id", "P1"},
                                    {"title", "Ann Lee"},
                                    {"kind", "person"},
                                    {"confidence", "extracted"},
                                    {"docIds", {"P1", "P2"}}},
                                   {{"id", "M1"},
                                    {"title", "Mia"},
                                    {"kind", "person"},
                                    {"confidence", "extracted"},
                                    {"docIds", {"M1"}}},
                               })));
    // The link from team-a upgrades that folder's inferred edge; the link from "_x" counts nowhere.
    EXPECT_EQ(out["edges"],
              (Json::array({{{"entity", "C1"}, {"nucleus", "team-a"}, {"confidence", "extracted"}},
                            {{"entity", "C1"}, {"nucleus", "team-b"}, {"confidence", "inferred"}},
                            {{"entity", "M1"}, {"nucleus", "agent-folder"}, {"confidence", "extracted"}},
                            {{"entity", "P1"}, {"nucleus", "team-a"}, {"confidence", "extracted"}},
                            {{"entity", "P1"}, {"nucleus", "team-b"}, {"confidence", "extracted"}}})));
}

TEST(SpaceGraph, RootNucleusStaysOnlyWhileAnEntityReachesIt) {
    // Without pages there is no nucleus at all, not even the root with its given name.
    EXPECT_EQ(space_json(graph::assemble_space({}, {}, {}, "Acme")),
              (Json{{"nuclei", Json::array()}, {"entities", Json::array()}, {"edges", Json::array()}}));
    Json out = space_json(graph::assemble_space(
        {space_page("C1", "idea.md", "concept", "Idea"), space_page("C2", "same/idea.md", "concept", "Idea"),
         space_page("C3", "same/other.md", "concept", std::nullopt),
         space_page("C4", "same/none.md", "concept", std::nullopt)},
        {}, {}, "Acme"));
    // C1 lies at the root and keeps this nucleus alive. Its id is the empty folder name, and its
    // name and uid come from the last argument.
    EXPECT_EQ(out["nuclei"][0], (Json{{"id", ""}, {"name", "Acme"}, {"uid", "space:Acme"}, {"docCount", 1}}));
    // The empty title sorts before "Idea", which is why the untitled entity is the first one.
    EXPECT_EQ(out["entities"][0]["title"], "") << "untitled pages of one type are one entity";
    EXPECT_EQ(out["entities"][0]["docIds"], (Json{"C3", "C4"}));
    EXPECT_EQ(out["entities"][0]["confidence"], "extracted") << "one folder only";
}

// ---- The commands over the index ----

class GraphCommands : public test::CollectionWorld {
protected:
    // Writes the file and then hands its path to the index in the same call, so the document can
    // be queried on return. The path is given with the project's folder "p" in front, while root
    // already points inside that folder.
    void put_doc(const std::string& rel_path, const std::string& text) {
        fs::create_directories((root / rel_path).parent_path());
        std::ofstream(root / rel_path, std::ios::binary) << text;
        watcher::process_change(pool, workspace, identity::current_user(pool).value(), "p/" + rel_path);
    }
};

TEST_F(GraphCommands, ProjectGraphHoldsLiveDocumentsTheirLinksAndClaims) {
    put_doc("people/ann.md", "---\nid: 01ANN\ntype: person\ntitle: Ann\n---\n\nSee [[Plan]].\n");
    put_doc("notes/2024/plan.md",
            "---\nid: 01PLAN\ntitle: Plan\nowner: \"[[Ann]]\"\n---\n\nBody [[Ann]] and [[Gone]].\n");
    // Rewritten once its link's target exists, so that the link resolves.
    put_doc("people/ann.md", "---\nid: 01ANN\ntype: person\ntitle: Ann\n---\n\nSee [[Plan]] again.\n");
    // An archived document is indexed but must not become a node.
    put_doc("gone.md", "---\nid: 01GONE\ntitle: Gone\narchived: true\n---\n\n");
    put_doc("Knowledge/n.md", "---\nid: 01NOTE\ntitle: Note\n---\n\n- [2025-01-31] @ann closed the review\n");
    // The collection and its record must add nothing to the graph: the count below stays at the
    // three live documents Ann, Plan and Note.
    ok("create_collection", args({{"name", "Tasks"}}));
    ok("create_record", args({{"collRel", "tasks"}}));

    Json graph = ok("graph_project", args());
    std::map<std::string, Json> nodes;
    for (const Json& n : graph["nodes"]) nodes[n["id"]] = n;
    EXPECT_EQ(nodes.size(), 3u) << graph.dump();
    // The degree of 3 comes from the body links in both directions and the "owner" property;
    // [[Gone]] adds nothing. The folder is only the first part of "notes/2024/plan.md".
    EXPECT_EQ(nodes["01PLAN"], (Json{{"id", "01PLAN"},
                                     {"title", "Plan"},
                                     {"kind", "doc"},
                                     {"iconColor", nullptr},
                                     {"degree", 3},
                                     {"folder", "notes"}}));
    EXPECT_EQ(nodes["01ANN"]["kind"], "person");
    EXPECT_FALSE(nodes.contains("01GONE"));
    // A set makes the order of the edges irrelevant. The label stays a Json value because it is
    // null for edges that are not properties.
    std::set<std::tuple<std::string, std::string, std::string, Json>> edges;
    for (const Json& e : graph["edges"]) {
        edges.insert({e["src"].get<std::string>(), e["dst"].get<std::string>(), e["kind"].get<std::string>(),
                      e["label"]});
    }
    EXPECT_EQ(edges, (std::set<std::tuple<std::string, std::string, std::string, Json>>{
                         {"01ANN", "01PLAN", "body", nullptr},
                         {"01PLAN", "01ANN", "body", nullptr},
                         {"01PLAN", "01ANN", "prop", "owner"},
                         {"01ANN", "01NOTE", "claim_author", nullptr}}));
    EXPECT_EQ(graph["truncated"], false);
}

TEST_F(GraphCommands, SpaceGraphNamesTheHomeProjectsFolder) {
    put_doc("my-agent/ann.md", "---\nid: 01ANN\ntype: person\ntitle: Ann\n---\n\n");
    // The row gives a name but no folder, so the command has to match "my-agent" to "My Agent"
    // itself. The lease is a temporary and ends with this statement, before the command runs.
    db::Lease(pool.acquire())
        ->exec(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'My Agent', 'uid-7'))",
            {db::param(workspace_id)});
    Json space = ok("graph_space", args());
    EXPECT_EQ(
        space["nuclei"],
        (Json::array({{{"id", "my-agent"}, {"name", "My Agent"}, {"uid", "agent:uid-7"}, {"docCount", 1}}})));
    EXPECT_EQ(space["edges"][0],
              (Json{{"entity", "01ANN"}, {"nucleus", "my-agent"}, {"confidence", "extracted"}}));
    // The two commands treat an unknown project differently: the space graph fails with a message,
    // while the project graph answers with an empty graph.
    EXPECT_EQ(fails("graph_space", Json{{"projectId", "00000000-0000-0000-0000-000000000000"}}),
              "project not found: 00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(ok("graph_project", Json{{"projectId", "00000000-0000-0000-0000-000000000000"}}),
              (Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"truncated", false}}));
}

}  // namespace
}  // namespace pelko
