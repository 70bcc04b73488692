#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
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

// Every include of a file of the tree that reaches a layer listed after the including file's.
std::vector<std::string> upward_includes(const fs::path& src) {
    const Layers layers = Layers::read(src / "layers.txt");
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        const std::string from = layers.layer_of(rel);
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            const std::string target = match[1];
            // Generated headers and files beside the includer are not below src/ by this name.
            if (!fs::exists(src / target)) continue;
            const std::string to = layers.layer_of(target);
            if (layers.rank(to) > layers.rank(from))
                found.push_back(rel + ":" + std::to_string(number) + ": " + from + " includes " + to + " (" +
                                target + ")");
        }
    }
    std::sort(found.begin(), found.end());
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

}  // namespace
}  // namespace pelko
