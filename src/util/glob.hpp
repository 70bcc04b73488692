#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Glob matching with git's rules ("*", "?", "[...]" classes, "\" escapes and "**" across
// folders), and the ignore-file rules built on it. Matching is byte-wise and case-sensitive.
namespace pelko::glob {

enum class Mode {
    // "*", "?" and classes never match "/"; "**" as a whole component ("**/", "/**/",
    // "/**") spans any number of folders.
    Path,
    // Every wildcard matches any byte, "/" included.
    Text,
};

// True when `text` matches `pattern` as a whole.
bool matches(std::string_view pattern, std::string_view text, Mode mode = Mode::Path);

// A pattern compiled once for the many paths one ignore rule is matched against.
struct CompiledPattern;

// The verdict of a set of ignore rules on one path.
enum class Verdict {
    None,     // no rule speaks about the path
    Ignore,   // the last matching rule excludes it
    Include,  // the last matching rule is a negation ("!pattern") that takes it back
};

// The rules of one ignore file (".gitignore", ".ignore", a repository's exclude file), read
// with git's syntax: comments, escaped "#" and "!", trailing spaces, negation, folder-only
// patterns ("build/") and anchored patterns (a "/" at the start or in the middle).
class IgnoreRules {
public:
    IgnoreRules() = default;

    // Parses the text of an ignore file.
    static IgnoreRules parse(std::string_view text);
    // Reads and parses a file; none when it cannot be read (missing files are normal).
    static std::optional<IgnoreRules> read(const std::filesystem::path& file);

    // The verdict on `rel_path`, the path relative to the folder the rules belong to ("/"
    // separators, no leading "/"). `is_dir` tells whether the entry is a folder.
    Verdict check(std::string_view rel_path, bool is_dir) const;

    bool empty() const { return rules_.empty(); }

private:
    struct Rule {
        std::shared_ptr<const CompiledPattern> pattern;
        bool negated = false;
        bool dir_only = false;
        bool anchored = false;  // matched against the whole relative path, not only the name
    };
    std::vector<Rule> rules_;
};

}  // namespace pelko::glob
