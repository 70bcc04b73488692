#include "util/glob.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

namespace pelko::glob {

// One step of a compiled pattern: one byte of a set (a literal, "?" or a class), a star that
// repeats over a set of bytes, or the choice in front of a "**/" component, which may also
// stand for no folder at all and then skips both the star and the "/" after it.
struct Step {
    enum class Kind { Byte, Star, SkipFolders };
    Kind kind = Kind::Byte;
    std::bitset<256> bytes;
};

// The steps of a pattern, none when it can never match; a pattern without wildcards is kept as
// its text and compared whole, the common case of an ignore line naming one file.
struct CompiledPattern {
    std::optional<std::vector<Step>> steps;
    std::optional<std::string> literal;
};

namespace {

bool class_member(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// The bytes of the class that opens at `p`, added to `bytes`. Gives the position after the
// class, and none when the class is never closed.
std::optional<std::size_t> bracket(std::string_view pattern, std::size_t p, std::bitset<256>& bytes) {
    std::size_t i = p + 1;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negated = true;
        ++i;
    }
    std::bitset<256> members;
    bool first = true;
    int previous = -1;  // the last single character, the low end of a possible range
    while (true) {
        if (i >= pattern.size()) return std::nullopt;
        unsigned char pc = static_cast<unsigned char>(pattern[i]);
        if (pc == ']' && !first) break;
        first = false;
        if (pc == '\\') {
            if (++i >= pattern.size()) return std::nullopt;
            pc = static_cast<unsigned char>(pattern[i]);
        } else if (pc == '-' && previous >= 0 && i + 1 < pattern.size() && pattern[i + 1] != ']') {
            unsigned char high = static_cast<unsigned char>(pattern[++i]);
            if (high == '\\') {
                if (++i >= pattern.size()) return std::nullopt;
                high = static_cast<unsigned char>(pattern[i]);
            }
            for (int c = previous; c <= high; ++c) members.set(static_cast<std::size_t>(c));
            previous = -1;
            ++i;
            continue;
        } else if (pc == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            auto close = pattern.find(":]", i + 2);
            if (close != std::string_view::npos) {
                std::string_view name = pattern.substr(i + 2, close - i - 2);
                for (int c = 0; c < 256; ++c)
                    if (class_member(name, static_cast<unsigned char>(c)))
                        members.set(static_cast<std::size_t>(c));
                previous = -1;
                i = close + 2;
                continue;
            }
        }
        members.set(pc);
        previous = pc;
        ++i;
    }
    bytes |= negated ? ~members : members;
    return i + 1;
}

// Compiles a pattern into steps; none when it can never match (an unclosed class, or a
// backslash at the very end that escapes nothing).
std::optional<std::vector<Step>> compile(std::string_view pattern, bool path) {
    std::bitset<256> any;
    any.set();
    std::bitset<256> any_but_slash = any;
    if (path) any_but_slash.reset('/');
    std::vector<Step> steps;
    std::size_t p = 0;
    while (p < pattern.size()) {
        const char pc = pattern[p];
        Step step;
        if (pc == '*') {
            const std::size_t first = p;
            while (p < pattern.size() && pattern[p] == '*') ++p;
            bool crosses_folders = !path;
            if (path && p - first >= 2) {
                const bool starts_component = first == 0 || pattern[first - 1] == '/';
                const bool ends_component =
                    p == pattern.size() || pattern[p] == '/' ||
                    (pattern[p] == '\\' && p + 1 < pattern.size() && pattern[p + 1] == '/');
                if (starts_component && ends_component) {
                    crosses_folders = true;
                    if (p < pattern.size() && pattern[p] == '/')
                        steps.push_back({.kind = Step::Kind::SkipFolders});
                }
            }
            step.kind = Step::Kind::Star;
            step.bytes = crosses_folders ? any : any_but_slash;
            steps.push_back(step);
            continue;
        }
        if (pc == '\\') {
            if (p + 1 == pattern.size()) return std::nullopt;
            step.bytes.set(static_cast<unsigned char>(pattern[p + 1]));
            p += 2;
        } else if (pc == '?') {
            step.bytes = any_but_slash;
            ++p;
        } else if (pc == '[') {
            auto next = bracket(pattern, p, step.bytes);
            if (!next) return std::nullopt;
            if (path) step.bytes.reset('/');
            p = *next;
        } else {
            step.bytes.set(static_cast<unsigned char>(pc));
            ++p;
        }
        steps.push_back(step);
    }
    return steps;
}

// Git drops trailing spaces of a pattern line unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        if (end >= 2 && line[end - 2] == '\\') break;
        --end;
    }
    return line.substr(0, end);
}

std::shared_ptr<const CompiledPattern> compile_pattern(std::string_view pattern, Mode mode) {
    auto compiled = std::make_shared<CompiledPattern>();
    if (pattern.find_first_of("*?[\\") == std::string_view::npos)
        compiled->literal = std::string(pattern);
    else
        compiled->steps = compile(pattern, mode == Mode::Path);
    return compiled;
}

bool run(const CompiledPattern& compiled, std::string_view text) {
    if (compiled.literal) return *compiled.literal == text;
    if (!compiled.steps) return false;
    const std::vector<Step>& steps = *compiled.steps;
    // The text is read once, left to right, keeping the set of steps the pattern may have
    // reached: stars never make the matcher go back and try another split, so a line of
    // forty "**/" costs forty times a plain one rather than exponential time. The two sets
    // of an ordinary pattern live on the stack, as a folder walk matches every entry.
    const std::size_t count = steps.size();
    constexpr std::size_t LOCAL_STEPS = 128;
    std::array<char, 2 * LOCAL_STEPS> local;
    std::vector<char> heap;
    char* current = local.data();
    if (count + 1 > LOCAL_STEPS) {
        heap.resize(2 * (count + 1));
        current = heap.data();
    }
    char* next = current + count + 1;
    std::fill(current, current + count + 1, 0);
    // A star may match nothing, and "**/" may skip its "/" too; these moves only go forward,
    // so one pass in order closes the set.
    auto close = [&](char* set) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!set[i]) continue;
            switch (steps[i].kind) {
                case Step::Kind::Byte:
                    break;
                case Step::Kind::Star:
                    set[i + 1] = 1;
                    break;
                case Step::Kind::SkipFolders:
                    // The star that follows, or the star and its "/" both.
                    set[i + 1] = 1;
                    set[i + 3] = 1;
                    break;
            }
        }
    };
    current[0] = 1;
    close(current);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        std::fill(next, next + count + 1, 0);
        bool alive = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!current[i] || !steps[i].bytes.test(c)) continue;
            next[steps[i].kind == Step::Kind::Star ? i : i + 1] = 1;
            alive = true;
        }
        if (!alive) return false;
        close(next);
        std::swap(current, next);
    }
    return current[count] != 0;
}

}  // namespace

bool matches(std::string_view pattern, std::string_view text, Mode mode) {
    return run(*compile_pattern(pattern, mode), text);
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_trailing_spaces(line);
        if (line.empty() || line.front() == '#') continue;
        Rule rule;
        if (line.front() == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            rule.dir_only = true;
            line.remove_suffix(1);
        }
        rule.anchored = line.find('/') != std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        if (line.empty()) continue;
        rule.pattern = compile_pattern(line, Mode::Path);
        rules.rules_.push_back(std::move(rule));
    }
    return rules;
}

std::optional<IgnoreRules> IgnoreRules::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return parse(content.str());
}

Verdict IgnoreRules::check(std::string_view rel_path, bool is_dir) const {
    const auto slash = rel_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    // The last rule that matches decides, so a later negation takes an earlier match back.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (run(*it->pattern, it->anchored ? rel_path : name)) {
            return it->negated ? Verdict::Include : Verdict::Ignore;
        }
    }
    return Verdict::None;
}

}  // namespace pelko::glob
