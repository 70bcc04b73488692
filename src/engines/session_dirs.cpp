/*
 * Two jobs on per-folder engine state share these helpers. One renames or merges a Claude Code
 * session store after its project folder moves. The other places skill links for a Codex session:
 * materialize_codex_native_skills() gathers candidates, then under one process-wide lock creates
 * the skills folder, updates git's exclude file, places links and counts them. The object it
 * returns owns one count per link, and its release() takes the same lock to count them down. File
 * system errors mostly arrive as error codes and cause a skip.
 */
#include "engines/session_dirs.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::agent {

namespace {

namespace fs = std::filesystem;

// The leading slash ties the pattern to the repository's root, and the trailing one makes it match
// folders only.
constexpr std::string_view EXCLUDE_LINE = "/.agents/skills/";

// Sessions of one working folder share its skills folder, and a link is named by its skill
// alone: each link counts the live sessions that placed it, and only the last one to end
// removes it. The lock also keeps one session's clean-up of the emptied folder, and its edit
// of the exclude file, from crossing another's placement.
struct PlacedLinks {
    // Not recursive: code that runs while it is held must not reach the locking part of release().
    std::mutex mutex;
    // Keyed by the lexically normal link path. An entry's count is at least 1, since release()
    // erases it on reaching zero.
    std::map<fs::path, int> sessions;
};

PlacedLinks& placed_links() {
    static PlacedLinks links;
    return links;
}

struct Candidate {
    std::string name;
    fs::path source;
};

// The order of `skill_dirs` decides clashes: with "lint" in both the first and second folder, the
// first one's is linked. A folder that cannot be opened adds nothing.
std::vector<Candidate> skill_candidates(const std::vector<fs::path>& skill_dirs) {
    std::vector<Candidate> candidates;
    std::set<std::string> names;
    for (const fs::path& folder : skill_dirs) {
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            std::string name = entry->path().filename().string();
            // Kept apart from `error`, which the loop condition tests: a failed look at one
            // SKILL.md must not end the walk over its siblings.
            std::error_code file_error;
            if (!unicode::is_valid_utf8(name) || !fs::is_regular_file(entry->path() / "SKILL.md", file_error))
                continue;
            if (names.insert(name).second) candidates.push_back({name, folder / name});
        }
    }
    return candidates;
}

// Adds the skills folder to the repository's local exclude file, once; a folder that is not
// the root of a repository has no such file and gets none.
void exclude_from_git(const fs::path& working_folder) {
    // In a linked worktree `.git` is a file, so this path does not open and nothing is written.
    const fs::path exclude = working_folder / ".git" / "info" / "exclude";
    std::ifstream in(exclude, std::ios::binary);
    if (!in) return;
    std::string content{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return;
    in.close();
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::trim(line) == EXCLUDE_LINE) return;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Without this, a last line lacking its line break would fuse with the new pattern: "build"
    // must become "build\n/.agents/skills/\n".
    if (content.empty() || content.back() != '\n') content += '\n';
    content += EXCLUDE_LINE;
    content += '\n';
    std::ofstream(exclude, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

void remove_skill_link(const fs::path& place) {
    std::error_code error;
    // The status is that of the link itself. Following it would show the skill's source folder,
    // and the branch below could then delete real contents.
    const fs::file_status status = fs::symlink_status(place, error);
    if (error) return;
    if (fs::is_symlink(status)) {
        fs::remove(place, error);
    } else if (fs::is_directory(status) &&
               fs::is_regular_file(fs::symlink_status(place / EPHEMERAL_COPY_MARKER, error))) {
        fs::remove_all(place, error);
    }
}

// "/home/me/my.app" becomes "-home-me-my-app". The mapping is not reversible: "/p/a.b" and
// "/p/a/b" both give "-p-a-b".
std::string munge_session_dir(const fs::path& path) {
    std::string munged = unicode::decode_lossy(path.native());
    for (char& c : munged)
        if (c == '/' || c == '.') c = '-';
    return munged;
}

void migrate_engine_session_dirs(const fs::path& old_path, const fs::path& new_path) {
    const auto home = paths::home_dir();
    if (!home) return;
    const fs::path root = *home / ".claude" / "projects";
    const fs::path from = root / munge_session_dir(old_path);
    const fs::path to = root / munge_session_dir(new_path);
    std::error_code error;
    // Different paths can share one munged name, in which case the store is already in place.
    if (!fs::is_directory(from, error) || from == to) return;

    if (!fs::exists(fs::symlink_status(to, error))) {
        fs::rename(from, to, error);
        if (error) {
            log::to_stderr(fmt::format("agent: could not migrate engine sessions to {}: {}",
                                       json::debug_quote(to.string()), error.message()));
        }
        return;
    }
    // The names are collected first, because renaming entries out of a folder during its iteration
    // may or may not show up in the iterator.
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error))
        entries.push_back(entry->path());
    for (const fs::path& entry : entries) {
        const fs::path target = to / entry.filename();
        std::error_code entry_error;
        // An entry already in the new store wins; the old one stays where it was, as does the old
        // folder.
        if (fs::exists(fs::symlink_status(target, entry_error))) continue;
        fs::rename(entry, target, entry_error);
    }
}

NativeCodexSkills::NativeCodexSkills(fs::path skills_dir, std::vector<fs::path> links)
    : skills_dir_(std::move(skills_dir)), links_(std::move(links)) {}

// Emptying the source matters: its destructor still runs release(), which must find nothing to
// count down.
NativeCodexSkills::NativeCodexSkills(NativeCodexSkills&& other) noexcept
    : skills_dir_(std::exchange(other.skills_dir_, {})), links_(std::exchange(other.links_, {})) {}

NativeCodexSkills& NativeCodexSkills::operator=(NativeCodexSkills&& other) noexcept {
    if (this != &other) {
        release();
        skills_dir_ = std::exchange(other.skills_dir_, {});
        links_ = std::exchange(other.links_, {});
    }
    return *this;
}

NativeCodexSkills::~NativeCodexSkills() { release(); }

void NativeCodexSkills::release() {
    // This test has to precede the lock. materialize_codex_native_skills() returns while holding
    // the mutex, and the moved-from temporary is destroyed before it is unlocked; locking here
    // would then deadlock.
    if (skills_dir_.empty() && links_.empty()) return;
    PlacedLinks& placed = placed_links();
    std::lock_guard lock(placed.mutex);
    for (const fs::path& link : links_) {
        auto counted = placed.sessions.find(link.lexically_normal());
        if (counted != placed.sessions.end()) {
            // With two sessions on a link, the first release takes 2 to 1 and leaves it; the
            // second reaches 0 and removes it.
            if (--counted->second > 0) continue;
            placed.sessions.erase(counted);
        }
        remove_skill_link(link);
    }
    // Only an empty folder goes.
    std::error_code error;
    if (!skills_dir_.empty()) fs::remove(skills_dir_, error);
    links_.clear();
    skills_dir_.clear();
}

std::optional<NativeCodexSkills> materialize_codex_native_skills(const fs::path& working_folder,
                                                                 const std::vector<fs::path>& skill_dirs) {
    const std::vector<Candidate> candidates = skill_candidates(skill_dirs);
    if (candidates.empty()) return std::nullopt;

    PlacedLinks& placed = placed_links();
    std::lock_guard lock(placed.mutex);
    const fs::path skills_dir = working_folder / ".agents" / "skills";
    std::error_code error;
    fs::create_directories(skills_dir, error);
    if (error) return std::nullopt;
    exclude_from_git(working_folder);

    std::vector<fs::path> links;
    for (const Candidate& candidate : candidates) {
        const fs::path link = skills_dir / candidate.name;
        const fs::path key = link.lexically_normal();
        auto counted = placed.sessions.find(key);
        if (counted != placed.sessions.end()) {
            // Placed by a live session of this folder: shared as it is when it leads to the same
            // skill, so that session never finds it missing.
            std::error_code read_error;
            if (fs::read_symlink(link, read_error) == candidate.source && !read_error) {
                ++counted->second;
                links.push_back(link);
                continue;
            }
        }
        // A user's own folder or file of this name survives the call, so creating the link fails
        // and that skill is left out.
        remove_skill_link(link);
        std::error_code link_error;
        fs::create_directory_symlink(candidate.source, link, link_error);
        if (link_error) {
            if (counted != placed.sessions.end()) placed.sessions.erase(counted);
            continue;
        }
        // A new key starts at 0 and becomes 1. A replaced link keeps its earlier count, as the
        // session behind it will still release it.
        ++placed.sessions[key];
        links.push_back(link);
    }
    if (links.empty()) {
        fs::remove(skills_dir, error);
        return std::nullopt;
    }
    return NativeCodexSkills(skills_dir, std::move(links));
}

}  // namespace pelko::agent
