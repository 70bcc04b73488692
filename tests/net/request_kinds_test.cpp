#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Every request the program makes to a service outside it goes through the one step that reads
// its outcome (net/outcome.hpp), under a request kind of its own, and every kind is walked through
// the table of faults by a test. Both are read from the sources, so a request written later is
// held to them without anyone listing it.
namespace pelko {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<fs::path> sources_below(const fs::path& root, const std::string& suffix = "") {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const bool source = name.ends_with(".cpp") || name.ends_with(".hpp");
        if (source && (suffix.empty() || name.ends_with(suffix))) out.push_back(entry.path());
    }
    return out;
}

const fs::path SOURCE_DIR = PELKO_SOURCE_DIR;

TEST(RequestKinds, EveryRequestOutsideTheClientNamesItsKind) {
    const std::regex direct(R"(http_client::client\(\)\s*\.send\s*\()");
    std::vector<std::string> offenders;
    for (const fs::path& path : sources_below(SOURCE_DIR / "src")) {
        const std::string rel = fs::relative(path, SOURCE_DIR / "src").string();
        if (rel.starts_with("net/")) continue;
        const std::string text = read_text(path);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), direct); it != std::sregex_iterator(); ++it)
            offenders.push_back(rel);
    }
    EXPECT_TRUE(offenders.empty()) << "requests sent past net/outcome.hpp in: " << ::testing::PrintToString(offenders);
}

TEST(RequestKinds, EveryKindIsWalkedThroughTheFaults) {
    const std::regex declared(R"(RequestKind\s+[A-Za-z_0-9]+\s*\{\s*"([^"]+)\")");
    std::set<std::string> kinds;
    for (const fs::path& path : sources_below(SOURCE_DIR / "src")) {
        const std::string text = read_text(path);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), declared); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(kinds.insert((*it)[1].str()).second) << "two request kinds named " << (*it)[1].str();
    }
    EXPECT_FALSE(kinds.empty());

    const std::regex walked(R"(WALKS_KIND\(\s*"([^"]+)\"\s*\))");
    std::set<std::string> walks;
    for (const fs::path& path : sources_below(SOURCE_DIR / "tests", "fault_walk_test.cpp")) {
        const std::string text = read_text(path);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), walked); it != std::sregex_iterator(); ++it)
            walks.insert((*it)[1].str());
    }
    for (const std::string& kind : kinds) EXPECT_TRUE(walks.count(kind) == 1) << "no fault walk for " << kind;
    for (const std::string& walk : walks) EXPECT_TRUE(kinds.count(walk) == 1) << "a walk of no request kind: " << walk;
}

}  // namespace
}  // namespace pelko
