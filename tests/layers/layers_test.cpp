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

// Every loop among the areas of one layer: each as the layer, the areas in it, and the includes that
// close it, one line each. An area is a folder within a layer, so a folder whose files sit in two
// layers is two areas.
std::vector<std::string> area_loops(const fs::path& src) {
    const Layers layers = Layers::read(src / "layers.txt");
    using Area = std::pair<std::string, std::string>;  // layer, folder
    std::map<Area, std::map<Area, std::vector<std::string>>> edges;
    for (const Include& include : includes_of(src)) {
        const std::string layer = layers.layer_of(include.from);
        const std::string from = area_of(include.from);
        const std::string to = area_of(include.to);
        if (from.empty() || to.empty() || from == to || layers.layer_of(include.to) != layer) continue;
        edges[{layer, from}][{layer, to}].push_back(place(include) + " includes " + include.to);
    }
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
        std::string names;
        for (const Area& area : loop) names += (names.empty() ? "" : " ") + area.second;
        found.push_back(start.first + ": a loop among " + names);
        for (const Area& area : loop)
            for (const auto& [target, places] : edges[area])
                if (loop.count(target))
                    for (const std::string& where : places) found.push_back("  " + where);
        reported.insert(loop.begin(), loop.end());
    }
    return found;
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

}  // namespace
}  // namespace pelko
