#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/pg.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// The table of src/layers.txt: layers in order, and the prefixes that name their files.
struct Layers {
    std::vector<std::string> order;
    std::vector<std::pair<std::string, std::string>> prefixes;  // prefix, layer

    static Layers read(const fs::path& table) {
        std::ifstream in(table);
        if (!in) throw std::runtime_error("cannot read " + table.string());
        Layers layers;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line[0] == ' ') continue;
            std::istringstream words(line);
            std::string layer;
            words >> layer;
            layers.order.push_back(layer);
            for (std::string prefix; words >> prefix;) layers.prefixes.emplace_back(prefix, layer);
        }
        return layers;
    }

    // The layer of a path below src/, by the longest prefix that names it.
    std::string layer_of(const std::string& rel) const {
        std::string best;
        int best_length = -1;
        for (const auto& [prefix, layer] : prefixes) {
            int length = prefix == "*" ? 0 : static_cast<int>(prefix.size());
            bool matches = prefix == "*" || rel.starts_with(prefix);
            if (matches && length > best_length) {
                best = layer;
                best_length = length;
            }
        }
        return best;
    }

    int rank(const std::string& layer) const {
        return static_cast<int>(std::find(order.begin(), order.end(), layer) - order.begin());
    }
};

// One #include of a file of the tree by another.
struct Include {
    std::string from;  // the including file, below src/
    int line = 0;
    std::string to;  // the included file, below src/
};

// Every include of a file of the tree; generated headers and files beside the includer are not below
// src/ by their name, so they are left out.
std::vector<Include> includes_of(const fs::path& src) {
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            if (fs::exists(src / match[1].str())) found.push_back({rel, number, match[1]});
        }
    }
    std::sort(found.begin(), found.end(), [](const Include& a, const Include& b) {
        return std::tie(a.from, a.line) < std::tie(b.from, b.line);
    });
    return found;
}

std::string place(const Include& include) { return include.from + ":" + std::to_string(include.line); }

// Every include of a file of the tree that reaches a layer listed after the including file's.
std::vector<std::string> upward_includes(const fs::path& src) {
    const Layers layers = Layers::read(src / "layers.txt");
    std::vector<std::string> found;
    for (const Include& include : includes_of(src)) {
        const std::string from = layers.layer_of(include.from);
        const std::string to = layers.layer_of(include.to);
        if (layers.rank(to) > layers.rank(from))
            found.push_back(place(include) + ": " + from + " includes " + to + " (" + include.to + ")");
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The area of a file: its first folder below src/.
std::string area_of(const std::string& rel) {
    const std::size_t slash = rel.find('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

using Area = std::pair<std::string, std::string>;  // layer, folder
// For each area, the areas it includes, each with the includes that do.
using AreaEdges = std::map<Area, std::map<Area, std::vector<std::string>>>;

// Every loop among the areas of EDGES: each as the areas in it, and the includes that close it, one
// line each. A loop within one layer is headed by that layer; one that crosses layers names each
// area's layer.
std::vector<std::string> loops_in(const AreaEdges& edges) {
    // The areas each area reaches, directly or round others; two areas that reach each other share
    // a loop.
    std::map<Area, std::set<Area>> reach;
    for (const auto& [start, _] : edges) {
        std::vector<Area> pending{start};
        std::set<Area>& seen = reach[start];
        while (!pending.empty()) {
            const Area area = pending.back();
            pending.pop_back();
            auto next = edges.find(area);
            if (next == edges.end()) continue;
            for (const auto& [target, _] : next->second)
                if (seen.insert(target).second) pending.push_back(target);
        }
    }
    std::vector<std::string> found;
    std::set<Area> reported;
    for (const auto& [start, reached] : reach) {
        if (reported.count(start) || !reached.count(start)) continue;
        std::set<Area> loop;
        for (const Area& other : reached)
            if (reach[other].count(start)) loop.insert(other);
        const bool one_layer = std::all_of(loop.begin(), loop.end(),
                                           [&](const Area& area) { return area.first == start.first; });
        std::string names;
        for (const Area& area : loop)
            names += (names.empty() ? "" : " ") + area.second + (one_layer ? "" : " (" + area.first + ")");
        found.push_back((one_layer ? start.first + ": a loop among " : "across layers: a loop among ") +
                        names);
        for (const Area& area : loop)
            for (const auto& [target, places] : edges.at(area))
                if (loop.count(target))
                    for (const std::string& where : places) found.push_back("  " + where);
        reported.insert(loop.begin(), loop.end());
    }
    return found;
}

// Every loop among the areas of one layer. An area is a first folder within a layer, so a folder
// whose files sit in two layers is two areas.
std::vector<std::string> area_loops(const fs::path& src) {
    const Layers layers = Layers::read(src / "layers.txt");
    AreaEdges edges;
    for (const Include& include : includes_of(src)) {
        const std::string layer = layers.layer_of(include.from);
        const std::string from = area_of(include.from);
        const std::string to = area_of(include.to);
        if (from.empty() || to.empty() || from == to || layers.layer_of(include.to) != layer) continue;
        edges[{layer, from}][{layer, to}].push_back(place(include) + " includes " + include.to);
    }
    return loops_in(edges);
}

// The folder of a file as layers.txt counts it: the deepest folder a line names that holds the file
// (platform/shell for platform/shell/desktop.cpp), or its first folder below src/ where only "*"
// names it.
std::string folder_of(const Layers& layers, const std::string& rel) {
    std::string best;
    for (const auto& [prefix, _] : layers.prefixes) {
        const std::size_t slash = prefix.rfind('/');
        if (prefix == "*" || slash == std::string::npos || !rel.starts_with(prefix)) continue;
        if (slash > best.size()) best = prefix.substr(0, slash);
    }
    return best.empty() ? area_of(rel) : best;
}

// Every loop among the folders of the tree, whatever their layers: the tier of a folder is its line,
// so a reader following the includes from one folder never comes back to it.
std::vector<std::string> folder_loops(const fs::path& src) {
    const Layers layers = Layers::read(src / "layers.txt");
    AreaEdges edges;
    for (const Include& include : includes_of(src)) {
        const std::string from = folder_of(layers, include.from);
        const std::string to = folder_of(layers, include.to);
        if (from.empty() || to.empty() || from == to) continue;
        // One node a folder, named with the layer of its line.
        edges[{layers.layer_of(from + "/"), from}][{layers.layer_of(to + "/"), to}].push_back(
            place(include) + " includes " + include.to);
    }
    return loops_in(edges);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(Layers, NoFileIncludesALayerAboveItsOwn) {
    const auto found = upward_includes(fs::path(PELKO_SOURCE_DIR) / "src");
    EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(Layers, NoTwoAreasOfOneLayerIncludeEachOther) {
    const auto found = area_loops(fs::path(PELKO_SOURCE_DIR) / "src");
    EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(Layers, NoTwoFoldersIncludeEachOther) {
    const auto found = folder_loops(fs::path(PELKO_SOURCE_DIR) / "src");
    EXPECT_TRUE(found.empty()) << joined(found);
}

// A line names folders, so that a folder's tier is read from its line and never from a file's name.
TEST(Layers, EveryLineNamesFolders) {
    const fs::path src = fs::path(PELKO_SOURCE_DIR) / "src";
    for (const auto& [prefix, layer] : Layers::read(src / "layers.txt").prefixes) {
        if (prefix == "*") continue;
        EXPECT_TRUE(prefix.ends_with('/') && fs::is_directory(src / prefix)) << layer << ": " << prefix;
    }
}

TEST(Layers, EverySourceHasALayer) {
    const fs::path src = fs::path(PELKO_SOURCE_DIR) / "src";
    const Layers layers = Layers::read(src / "layers.txt");
    ASSERT_FALSE(layers.order.empty());
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (entry.path().extension() != ".cpp") continue;
        EXPECT_FALSE(layers.layer_of(fs::relative(entry.path(), src).generic_string()).empty())
            << entry.path();
    }
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The check itself, on a planted tree: an upward include is reported with its place, one within a
// layer or downward is not, and the longest prefix decides a file's layer.
TEST(Layers, ThePlantedUpwardIncludeIsFound) {
    const fs::path src = test::temp_dir("layers") / "src";
    write(src / "layers.txt",
          "# layer  prefixes\n"
          "util     util/\n"
          "core     core/\n"
          "formats  wiki/wiki.\n"
          "areas    *\n"
          "app      app/\n");
    write(src / "util/text.hpp", "#pragma once\n");
    write(src / "core/db.hpp", "#pragma once\n#include \"util/text.hpp\"\n");
    write(src / "core/db.cpp", "#include \"core/db.hpp\"\n\n#include \"index/watch.hpp\"\n");
    write(src / "wiki/wiki.hpp", "#pragma once\n#include \"core/db.hpp\"\n#include \"wiki/context.hpp\"\n");
    write(src / "wiki/context.hpp",
          "#pragma once\n#include \"wiki/wiki.hpp\"\n#include \"index/watch.hpp\"\n");
    write(src / "index/watch.hpp", "#pragma once\n#include \"wiki/context.hpp\"\n#include \"app/lib.hpp\"\n");
    write(src / "app/lib.hpp", "#pragma once\n#include \"index/watch.hpp\"\n#include \"generated.hpp\"\n");

    EXPECT_EQ(joined(upward_includes(src)),
              "core/db.cpp:3: core includes areas (index/watch.hpp)\n"
              "index/watch.hpp:3: areas includes app (app/lib.hpp)\n"
              "wiki/wiki.hpp:3: formats includes areas (wiki/context.hpp)\n");
}

// The loop check on a planted tree: areas of one layer that include each other round a third are
// one loop, reported with every include that closes it; an include in one direction only, a folder
// split across two layers and includes of a lower layer are no loop.
TEST(Layers, ThePlantedLoopAmongAreasIsFound) {
    const fs::path src = test::temp_dir("layers-loops") / "src";
    write(src / "layers.txt",
          "core     core/\n"
          "formats  wiki/wiki.\n"
          "lower    index/ wiki/\n"
          "upper    *\n");
    write(src / "core/db.hpp", "#pragma once\n");
    write(src / "wiki/wiki.hpp", "#pragma once\n#include \"core/db.hpp\"\n");
    // index and wiki: wiki's documents use the index, and the index reads the format of a document.
    write(src / "index/watch.hpp", "#pragma once\n#include \"wiki/wiki.hpp\"\n#include \"core/db.hpp\"\n");
    write(src / "wiki/docs.hpp", "#pragma once\n#include \"index/watch.hpp\"\n#include \"wiki/wiki.hpp\"\n");
    // home -> channels -> agent -> home: one loop of three.
    write(src / "home/home.hpp",
          "#pragma once\n#include \"channels/storage.hpp\"\n#include \"wiki/docs.hpp\"\n");
    write(src / "channels/storage.hpp", "#pragma once\n#include \"agent/sinks.hpp\"\n");
    write(src / "agent/sinks.hpp", "#pragma once\n\n#include \"index/watch.hpp\"\n");
    write(src / "agent/sinks.cpp", "#include \"agent/sinks.hpp\"\n#include \"home/home.hpp\"\n");
    // templates include home, and nothing includes templates.
    write(src / "templates/tasks.cpp", "#include \"home/home.hpp\"\n");

    EXPECT_EQ(joined(area_loops(src)),
              "upper: a loop among agent channels home\n"
              "  agent/sinks.cpp:2 includes home/home.hpp\n"
              "  channels/storage.hpp:2 includes agent/sinks.hpp\n"
              "  home/home.hpp:2 includes channels/storage.hpp\n");
    EXPECT_EQ(joined(upward_includes(src)), "");
}

// The loop check by folder on a planted tree: two folders of one layer below one first folder that
// include each other are a loop, as are two folders of different layers; a deeper folder of a higher
// layer that includes its parent folder's files, and a folder only "*" names, are no loop.
TEST(Layers, ThePlantedLoopAmongFoldersIsFound) {
    const fs::path src = test::temp_dir("layers-folders") / "src";
    write(src / "layers.txt",
          "core   core/\n"
          "lower  index/ platform/\n"
          "upper  *\n"
          "shell  platform/shell/ platform/panels/\n");
    write(src / "core/db.hpp", "#pragma once\n");
    write(src / "platform/process.hpp", "#pragma once\n#include \"core/db.hpp\"\n");
    // The shell opens its panels, and the panels call the shell's loader.
    write(src / "platform/shell/loader.hpp", "#pragma once\n");
    write(src / "platform/shell/desktop.cpp",
          "#include \"platform/panels/panels.hpp\"\n#include \"platform/process.hpp\"\n");
    write(src / "platform/panels/panels.cpp", "#include \"platform/shell/loader.hpp\"\n");
    write(src / "platform/panels/panels.hpp", "#pragma once\n");
    // The index reads a document's format from the wiki, whose documents use the index.
    write(src / "index/watch.hpp", "#pragma once\n#include \"wiki/docs.hpp\"\n");
    write(src / "wiki/docs.hpp", "#pragma once\n#include \"index/watch.hpp\"\n");
    write(src / "home/home.cpp", "#include \"wiki/docs.hpp\"\n#include \"platform/process.hpp\"\n");

    EXPECT_EQ(joined(folder_loops(src)),
              "across layers: a loop among index (lower) wiki (upper)\n"
              "  index/watch.hpp:2 includes wiki/docs.hpp\n"
              "  wiki/docs.hpp:2 includes index/watch.hpp\n"
              "shell: a loop among platform/panels platform/shell\n"
              "  platform/panels/panels.cpp:1 includes platform/shell/loader.hpp\n"
              "  platform/shell/desktop.cpp:1 includes platform/panels/panels.hpp\n");
}

}  // namespace
}  // namespace pelko
