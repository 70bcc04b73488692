#include "util/glob.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

namespace pelko::glob {

namespace {

// Besides a plain match or mismatch, a failed attempt may tell the caller that no later
// starting point can succeed either, which keeps patterns with many stars from trying every
// split of the text.
enum class Outcome { Match, NoMatch, AbortAll, AbortToStarStar };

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

class Matcher {
public:
    Matcher(std::string_view pattern, std::string_view text, Mode mode)
        : pattern_(pattern), text_(text), path_(mode == Mode::Path) {}

    Outcome run(std::size_t p, std::size_t t) const {
        while (p < pattern_.size()) {
            const char pc = pattern_[p];
            if (t == text_.size() && pc != '*') return Outcome::AbortAll;
            switch (pc) {
                case '\\':
                    // A lone backslash at the end escapes nothing and matches nothing.
                    if (p + 1 == pattern_.size() || pattern_[p + 1] != text_[t]) return Outcome::NoMatch;
                    p += 2;
                    ++t;
                    continue;
                case '?':
                    if (path_ && text_[t] == '/') return Outcome::NoMatch;
                    ++p;
                    ++t;
                    continue;
                case '[': {
                    auto next = bracket(p, static_cast<unsigned char>(text_[t]));
                    if (!next) return Outcome::AbortAll;  // an unclosed class never matches
                    if (*next == std::string_view::npos) return Outcome::NoMatch;
                    p = *next;
                    ++t;
                    continue;
                }
                case '*':
                    return star(p, t);
                default:
                    if (pc != text_[t]) return Outcome::NoMatch;
                    ++p;
                    ++t;
                    continue;
            }
        }
        return t == text_.size() ? Outcome::Match : Outcome::NoMatch;
    }

private:
    Outcome star(std::size_t p, std::size_t t) const {
        const std::size_t first = p;
        while (p < pattern_.size() && pattern_[p] == '*') ++p;
        bool crosses_folders = !path_;
        if (path_ && p - first >= 2) {
            const bool starts_component = first == 0 || pattern_[first - 1] == '/';
            const bool ends_component =
                p == pattern_.size() || pattern_[p] == '/' ||
                (pattern_[p] == '\\' && p + 1 < pattern_.size() && pattern_[p + 1] == '/');
            if (starts_component && ends_component) {
                // "**/" may stand for no folder at all: "a/**/b" matches "a/b".
                if (p < pattern_.size() && pattern_[p] == '/' && run(p + 1, t) == Outcome::Match) {
                    return Outcome::Match;
                }
                crosses_folders = true;
            }
        }
        if (p == pattern_.size()) {
            if (!crosses_folders && text_.find('/', t) != std::string_view::npos) return Outcome::NoMatch;
            return Outcome::Match;
        }
        if (!crosses_folders && pattern_[p] == '/') {
            // One star before a "/" takes the rest of the current component and no more.
            auto slash = text_.find('/', t);
            if (slash == std::string_view::npos) return Outcome::NoMatch;
            return run(p, slash);
        }
        for (; t < text_.size(); ++t) {
            Outcome outcome = run(p, t);
            if (outcome != Outcome::NoMatch) {
                if (!crosses_folders || outcome != Outcome::AbortToStarStar) return outcome;
            } else if (!crosses_folders && text_[t] == '/') {
                return Outcome::AbortToStarStar;
            }
        }
        return Outcome::AbortAll;
    }

    // Matches one character against the class that opens at `p`. Gives the position after the
    // class on a match, npos on a mismatch, and none when the class is never closed.
    std::optional<std::size_t> bracket(std::size_t p, unsigned char c) const {
        std::size_t i = p + 1;
        bool negated = false;
        if (i < pattern_.size() && (pattern_[i] == '!' || pattern_[i] == '^')) {
            negated = true;
            ++i;
        }
        bool matched = false;
        bool first = true;
        int previous = -1;  // the last single character, the low end of a possible range
        while (true) {
            if (i >= pattern_.size()) return std::nullopt;
            unsigned char pc = static_cast<unsigned char>(pattern_[i]);
            if (pc == ']' && !first) break;
            first = false;
            if (pc == '\\') {
                if (++i >= pattern_.size()) return std::nullopt;
                pc = static_cast<unsigned char>(pattern_[i]);
            } else if (pc == '-' && previous >= 0 && i + 1 < pattern_.size() && pattern_[i + 1] != ']') {
                unsigned char high = static_cast<unsigned char>(pattern_[++i]);
                if (high == '\\') {
                    if (++i >= pattern_.size()) return std::nullopt;
                    high = static_cast<unsigned char>(pattern_[i]);
                }
                if (c >= previous && c <= high) matched = true;
                previous = -1;
                ++i;
                continue;
            } else if (pc == '[' && i + 1 < pattern_.size() && pattern_[i + 1] == ':') {
                auto close = pattern_.find(":]", i + 2);
                if (close != std::string_view::npos) {
                    if (class_member(pattern_.substr(i + 2, close - i - 2), c)) matched = true;
                    previous = -1;
                    i = close + 2;
                    continue;
                }
            }
            if (pc == c) matched = true;
            previous = pc;
            ++i;
        }
        bool result = matched != negated;
        if (path_ && c == '/') result = false;
        return result ? i + 1 : std::string_view::npos;
    }

    std::string_view pattern_;
    std::string_view text_;
    bool path_;
};

// Git drops trailing spaces of a pattern line unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        if (end >= 2 && line[end - 2] == '\\') break;
        --end;
    }
    return line.substr(0, end);
}

}  // namespace

bool matches(std::string_view pattern, std::string_view text, Mode mode) {
    return Matcher(pattern, text, mode).run(0, 0) == Outcome::Match;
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
        rule.pattern = std::string(line);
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
        if (matches(it->pattern, it->anchored ? rel_path : name, Mode::Path)) {
            return it->negated ? Verdict::Include : Verdict::Ignore;
        }
    }
    return Verdict::None;
}

}  // namespace pelko::glob
