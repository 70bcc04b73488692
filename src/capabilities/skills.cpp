#include "capabilities/skills.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "capabilities/skills_internal.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::skills {

namespace {

constexpr std::size_t MAX_NAME = 64;

bool follows_name_rule(std::string_view name) {
    if (name.empty() || name.size() > MAX_NAME || name.front() == '-' || name.back() == '-') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Whether anything is at the path, links followed: a dangling link counts as nothing.
bool exists_following(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The front matter's `name` as a skill is shown by it: none when it is not a string or holds NUL,
// which no listing or command line can carry (so the folder name stands in, as for a file that is
// not UTF-8); else its first MAX_NAME characters, the length a folder name may have.
std::optional<std::string> shown_name(const nlohmann::json& front) {
    auto it = front.find("name");
    if (it == front.end() || !it->is_string()) return std::nullopt;
    const std::string& name = it->get_ref<const std::string&>();
    if (name.find('\0') != std::string::npos) return std::nullopt;
    std::size_t characters = 0;
    std::size_t end = name.size();
    unicode::for_each_code_point(name, [&](char32_t, std::size_t offset, std::size_t) {
        if (characters++ == MAX_NAME && end == name.size()) end = offset;
    });
    return name.substr(0, end);
}

std::string starter_skill(std::string_view name) {
    return fmt::format(
        "---\nname: {0}\ndescription: Describe what this skill does and when to use it.\n---\n\n# {0}\n\n"
        "Write the instructions the agent should follow when this skill runs.\n",
        name);
}

}  // namespace

Error os_error(int code) { return Error(std::strerror(code), Error::Origin::Io); }
Error os_error(const std::error_code& code) { return Error(code.message(), Error::Origin::Io); }

std::string read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw os_error(errno);
    std::string bytes;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string read_utf8_file(const fs::path& path) {
    std::string text = read_file(path);
    if (!unicode::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8", Error::Origin::Io);
    return text;
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (auto failure = atomic_file::try_replace(path, bytes)) throw os_error(failure->code);
}

void create_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw os_error(error);
}

DroppedSkillFile dropped_file_from_json(const nlohmann::json& value) {
    const auto bytes_of = [](const nlohmann::json& list) {
        if (!list.is_array()) json::invalid_type(list, "a sequence");
        std::string bytes;
        bytes.reserve(list.size());
        for (const nlohmann::json& item : list)
            bytes.push_back(static_cast<char>(json::read<std::uint8_t>(item)));
        return bytes;
    };
    if (value.is_array()) {
        if (value.size() != 2) json::invalid_length(value.size(), "2 elements in sequence");
        return {json::read<std::string>(value[0]), bytes_of(value[1])};
    }
    if (!value.is_object()) json::invalid_type(value, "struct DroppedSkillFile");
    for (const char* key : {"rel", "bytes"})
        if (!value.contains(key)) throw json::ReadError(fmt::format("missing field `{}`", key));
    return {json::read<std::string>(value.at("rel")), bytes_of(value.at("bytes"))};
}

fs::path skill_dir_in(const fs::path& root, std::string_view name) {
    if (!follows_name_rule(name))
        throw Error("invalid skill name — use lowercase letters, digits and dashes");
    fs::path joined = root / std::string(name);
    if (!joined.has_parent_path() || joined.parent_path() != root)
        throw Error("skill path escapes its scope");
    return joined;
}

std::string safe_component(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.find_first_of("/:\\") != std::string_view::npos)
        throw Error("unsafe path component in dropped file");
    return std::string(text);
}

std::string read_skill_in(const fs::path& root, std::string_view dir) {
    return read_utf8_file(skill_dir_in(root, dir) / "SKILL.md");
}

std::vector<SkillView> read_skills_in(const fs::path& root) {
    std::vector<SkillView> skills;
    std::error_code error;
    for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code entry_error;
        if (!fs::is_directory(entry->path(), entry_error)) continue;
        const std::string dir = unicode::decode_lossy(entry->path().filename().string());
        if (dir.starts_with('.')) continue;
        SkillView view{dir, dir, "", false};
        try {
            const std::string text = read_utf8_file(entry->path() / "SKILL.md");
            if (std::optional<nlohmann::json> front = wiki::frontmatter_value(text);
                front && front->is_object()) {
                if (std::optional<std::string> name = shown_name(*front)) view.name = std::move(*name);
                if (auto it = front->find("description"); it != front->end() && it->is_string())
                    view.description = it->get<std::string>();
            }
        } catch (const std::exception&) {
            view.invalid = true;
        }
        skills.push_back(std::move(view));
    }
    std::vector<std::string> keys;
    std::vector<std::size_t> order(skills.size());
    for (std::size_t i = 0; i < skills.size(); ++i) {
        keys.push_back(unicode::to_lower(skills[i].name));
        order[i] = i;
    }
    // Lower-cased UTF-8 compared byte by byte orders as its code points do.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<SkillView> sorted;
    sorted.reserve(skills.size());
    for (std::size_t i : order) sorted.push_back(std::move(skills[i]));
    return sorted;
}

void write_skill_in(const fs::path& root, std::string_view dir, std::string_view content) {
    const fs::path folder = skill_dir_in(root, dir);
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw Error(fmt::format("skill \"{}\" not found", dir));
    write_file(folder / "SKILL.md", content);
}

std::string create_skill_in(const fs::path& root, std::string_view name) {
    const fs::path folder = skill_dir_in(root, name);
    if (exists_following(folder)) throw Error(fmt::format("a skill named \"{}\" already exists", name));
    create_folders(folder);
    write_file(folder / "SKILL.md", starter_skill(name));
    return std::string(name);
}

void delete_skill_in(const fs::path& root, std::string_view dir) {
    const fs::path folder = skill_dir_in(root, dir);
    std::error_code error;
    const fs::file_status own = fs::symlink_status(folder, error);
    if (error || !fs::is_directory(fs::status(folder, error))) return;
    // A link to a skill folder elsewhere is removed alone; its target belongs to someone else.
    if (fs::is_symlink(own)) {
        if (!fs::remove(folder, error) && error) throw os_error(error);
        return;
    }
    fs::remove_all(folder, error);
    if (error) throw os_error(error);
}

std::optional<std::string> frontmatter_name(const fs::path& folder) {
    try {
        const std::string text = read_utf8_file(folder / "SKILL.md");
        std::optional<nlohmann::json> front = wiki::frontmatter_value(text);
        if (!front || !front->is_object()) return std::nullopt;
        std::optional<std::string> name = shown_name(*front);
        if (!name || name->empty()) return std::nullopt;
        return name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string slugify_skill_name(std::string_view text) {
    std::string slug;
    bool in_gap = false;
    unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
        if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            slug.push_back(static_cast<char>(cp));
            in_gap = false;
        } else if (!in_gap) {
            slug.push_back('-');
            in_gap = true;
        }
    });
    const auto trim_dashes = [](std::string& s, bool front) {
        if (front) s.erase(0, std::min(s.find_first_not_of('-'), s.size()));
        const std::size_t last = s.find_last_not_of('-');
        s.erase(last == std::string::npos ? 0 : last + 1);
    };
    trim_dashes(slug, true);
    if (slug.size() > MAX_NAME) slug.resize(MAX_NAME);
    trim_dashes(slug, false);
    return slug;
}

std::string vacant_skill_name(const fs::path& root, std::string_view base) {
    unsigned n = 1;
    return relpath::claim_free_name(
        std::string(base),
        [&](const std::string&) {
            const std::string suffix = fmt::format("-{}", ++n);
            // The base is ASCII when it is a slug; a cut through a multi-byte character is avoided anyway.
            std::string stem(unicode::utf8_prefix(base, MAX_NAME - suffix.size()));
            while (!stem.empty() && stem.back() == '-') stem.pop_back();
            return stem + suffix;
        },
        [&](const std::string& candidate) { return !exists_following(root / candidate); });
}

}  // namespace pelko::skills
