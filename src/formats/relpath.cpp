#include "formats/relpath.hpp"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/glib.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelko::relpath {

namespace {

std::string_view trim_slashes(std::string_view path) {
    auto first = path.find_first_not_of('/');
    if (first == std::string_view::npos) return {};
    auto last = path.find_last_not_of('/');
    return path.substr(first, last - first + 1);
}

bool is_git_dir_name(std::string_view component) {
    if (component.size() != 4 || component[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        char c = component[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "git"[i - 1]) return false;
    }
    return true;
}

// The longest name the file system takes (NAME_MAX).
constexpr std::size_t MAX_NAME_BYTES = 255;
// Room kept in a download name for the " (9999)" that dedup_download_path may add.
constexpr std::size_t COUNTER_BYTES = 7;

bool valid_component(std::string_view component) {
    return !component.empty() && component.size() <= MAX_NAME_BYTES && component != "." &&
           component != ".." && !is_git_dir_name(component) &&
           component.find('\\') == std::string_view::npos && component.find('\0') == std::string_view::npos;
}

// The start of a path too long to repeat whole, in its quoted debug form, and its length.
std::string quoted_start(std::string_view path) {
    constexpr std::size_t SHOWN_BYTES = 64;
    if (path.size() <= SHOWN_BYTES) return json::debug_quote(path);
    return json::debug_quote(unicode::utf8_prefix(path, SHOWN_BYTES)) + "\u2026 (" +
           std::to_string(path.size()) + " bytes)";
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trim_dots(std::string_view text) {
    auto first = text.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of('.');
    return text.substr(first, last - first + 1);
}

// A file name split at its last "." as file names are: no extension when there is no "."
// after the first character.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string sanitize_rel(std::string_view path) {
    std::string_view trimmed = trim_slashes(path);
    if (trimmed.empty()) return {};
    if (trimmed.size() > MAX_PATH_BYTES) {
        throw Error("invalid path: " + quoted_start(path) + ", longer than " +
                    std::to_string(MAX_PATH_BYTES) + " bytes");
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = trimmed.find('/', start);
        std::size_t end = slash == std::string_view::npos ? trimmed.size() : slash;
        if (!valid_component(trimmed.substr(start, end - start))) {
            throw Error("invalid path: " + quoted_start(path));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(trimmed);
}

std::string sanitize_name(std::string_view name) {
    std::string cleaned = sanitize_rel(name);
    if (cleaned.empty() || cleaned.find('/') != std::string::npos) {
        throw Error("invalid name: " + json::debug_quote(name));
    }
    return cleaned;
}

std::string sanitize_rel_nonempty(std::string_view path) {
    std::string cleaned = sanitize_rel(path);
    if (cleaned.empty()) throw Error("path must not be empty: " + json::debug_quote(path));
    return cleaned;
}

std::vector<std::filesystem::path> components_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const std::filesystem::path& part : path.lexically_normal()) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

std::optional<std::vector<std::filesystem::path>> below(const std::filesystem::path& path,
                                                        const std::filesystem::path& root) {
    std::vector<std::filesystem::path> outer = components_of(root);
    std::vector<std::filesystem::path> inner = components_of(path);
    if (inner.size() <= outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
        return std::nullopt;
    }
    return std::vector<std::filesystem::path>(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()),
                                              inner.end());
}

bool dir_has_no_files(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return false;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return false;
        std::filesystem::file_status status = it->status(error);
        if (error) return false;
        if (!std::filesystem::is_directory(status) || !dir_has_no_files(it->path())) return false;
    }
    return !error;
}

namespace {

// A name that fits in 255 bytes with the " (9999)" a free-name search may add: a stem too long
// is shortened at a character boundary, its extension kept.
std::string fit_download_name(std::string_view name) {
    if (name.size() + COUNTER_BYTES <= MAX_NAME_BYTES) return std::string(name);
    auto [stem, extension] = split_extension(name);
    // An extension that leaves no room for a stem is no extension worth keeping apart.
    if (extension && extension->size() + 1 + COUNTER_BYTES >= MAX_NAME_BYTES) {
        stem = name;
        extension.reset();
    }
    std::size_t room = MAX_NAME_BYTES - COUNTER_BYTES - (extension ? extension->size() + 1 : 0);
    std::string out(unicode::utf8_prefix(stem, room));
    if (extension) out += "." + std::string(*extension);
    return out;
}

// The name with each character that `replaced` picks written as "_".
template <class F>
std::string map_to_underscore(std::string_view name, F replaced) {
    std::string mapped;
    unicode::for_each_code_point(name, [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (replaced(cp))
            mapped += '_';
        else
            mapped.append(name.substr(offset, length));
    });
    return mapped;
}

// A name that stands for the folder itself or the one above it, so never for a free file.
bool names_a_folder(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::string sanitize_download_name(std::string_view name) {
    std::string mapped = map_to_underscore(
        name, [](char32_t cp) { return cp == U'/' || cp == U'\\' || cp == U':' || is_control(cp); });
    std::string_view cleaned = unicode::trim_white_space(mapped);
    cleaned = unicode::trim_white_space(trim_dots(cleaned));
    if (cleaned.empty()) return "attachment";
    return fit_download_name(cleaned);
}

std::string keep_download_name(std::string_view name) {
    std::string mapped =
        map_to_underscore(name, [](char32_t cp) { return cp == U'/' || cp == U'\\' || is_control(cp); });
    if (names_a_folder(mapped)) return mapped;
    return fit_download_name(mapped);
}

std::filesystem::path dedup_download_path(const std::filesystem::path& dir, std::string_view name) {
    return claim_download_path(dir, name, [](const std::filesystem::path& candidate) {
        // Links are followed, so a dangling one counts as free, as does anything whose metadata
        // cannot be read.
        std::error_code error;
        return !std::filesystem::exists(std::filesystem::status(candidate, error));
    });
}

std::filesystem::path claim_download_path(const std::filesystem::path& dir, std::string_view name,
                                          const std::function<bool(const std::filesystem::path&)>& claim) {
    std::filesystem::path candidate;
    std::string_view stem = "attachment";
    std::optional<std::string_view> extension;
    // The folder itself is never free: such a name goes straight to the numbered ones.
    if (!names_a_folder(name)) {
        candidate = dir / std::string(name);
        if (claim(candidate)) return candidate;
        std::tie(stem, extension) = split_extension(name);
    }
    if (!unicode::is_valid_utf8(stem)) {
        stem = name;
        extension.reset();
    }
    if (extension && !unicode::is_valid_utf8(*extension)) extension.reset();
    for (int n = 1; n <= 9999; ++n) {
        std::string numbered = std::string(stem) + " (" + std::to_string(n) + ")";
        if (extension) numbered += "." + std::string(*extension);
        candidate = dir / numbered;
        if (claim(candidate)) return candidate;
    }
    throw Error("no free file name for " + json::debug_quote(name));
}

std::string claim_free_name(const std::string& first,
                            const std::function<std::string(const std::string&)>& next,
                            const std::function<bool(const std::string&)>& claim) {
    std::string candidate = first;
    for (int attempt = 1;; ++attempt) {
        if (claim(candidate)) return candidate;
        if (attempt == FREE_NAME_ATTEMPTS) break;
        candidate = next(candidate);
    }
    throw Error("no free name for " + json::debug_quote(first) + " after " +
                std::to_string(FREE_NAME_ATTEMPTS) + " tries");
}

}  // namespace pelko::relpath

namespace pelko::watcher {

namespace {

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            components.push_back(path.substr(start));
            return components;
        }
        components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string join(std::vector<std::string_view>::const_iterator first,
                 std::vector<std::string_view>::const_iterator last) {
    std::string joined;
    for (auto it = first; it != last; ++it) {
        if (it != first) joined += '/';
        joined += *it;
    }
    return joined;
}

// Unicode's White_Space property, which GLib's own test lacks U+0085 of.
bool is_white_space(gunichar c) { return c == 0x85 || g_unichar_isspace(c); }

// The lower-case mapping of one character on its own, without the context rules of whole
// texts: a capital sigma is always the ordinary small sigma, wherever it stands.
void append_lower(std::string& out, const char* character, const char* next) {
    if (g_utf8_get_char(character) == 0x03A3) {
        out += "\xCF\x83";
        return;
    }
    out += glib::take(g_utf8_strdown(character, next - character)).get();
}

bool ends_with_md(std::string_view name) { return name.ends_with(".md"); }

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string_view file_name(std::string_view rel_path) {
    auto slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

}  // namespace

bool collection_schema_exists(const std::filesystem::path& project_root, const std::string& dir) {
    std::filesystem::path schema =
        dir.empty() ? project_root / "_collection.yaml" : project_root / dir / "_collection.yaml";
    std::error_code error;
    return std::filesystem::symlink_status(schema, error).type() == std::filesystem::file_type::regular;
}

FileKind classify(const std::filesystem::path& project_root, std::string_view rel_path) {
    return classify(rel_path,
                    [&](const std::string& dir) { return collection_schema_exists(project_root, dir); });
}

FileKind classify(std::string_view rel_path,
                  const std::function<bool(const std::string& dir)>& schema_exists) {
    const auto components = split(rel_path);
    for (auto component : components) {
        if (component == ".agents" || component == ".pelko") return FileKind::other();
    }
    const std::string_view last = components.back();
    if (last == "AGENTS.md") return FileKind::other();
    if (last == "_collection.yaml") {
        return FileKind::collection_schema(join(components.begin(), components.end() - 1));
    }
    if (components.size() >= 2) {
        const std::string_view parent = components[components.size() - 2];
        const bool record = parent == "records" && ends_with_md(last);
        const bool view = parent == "_views" && (last.ends_with(".yaml") || last.ends_with(".yml"));
        if (record || view) {
            std::string dir = join(components.begin(), components.end() - 2);
            if (schema_exists(dir)) {
                return record ? FileKind::record(std::move(dir)) : FileKind::view(std::move(dir));
            }
        }
    }
    return ends_with_md(last) ? FileKind::page() : FileKind::other();
}

namespace {

// A replacement's temporary file is never the user's: skipped like the junk files, so a
// watcher that sees one in passing, or a sweep that meets one a kill left, commits nothing.
bool is_junk_file_name(std::string_view name) {
    return contains(JUNK_FILES, name) || atomic_file::is_temporary_name(name);
}

}  // namespace

bool is_junk(std::string_view rel_path) {
    const auto components = split(rel_path);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (contains(JUNK_DIRS, components[i])) return true;
    }
    return is_junk_file_name(components.back());
}

bool is_junk_name(std::string_view name) { return contains(JUNK_DIRS, name) || is_junk_file_name(name); }

std::optional<std::string_view> local_only_reason(std::string_view rel_path, std::uint64_t size) {
    const std::uint64_t limit = ends_with_md(rel_path) ? MARKDOWN_SIZE_LIMIT : FILE_SIZE_LIMIT;
    if (size > limit) return "oversize";
    const std::string_view name = file_name(rel_path);
    if (name == ".env" || (name.size() > 4 && name.starts_with(".env."))) return "secret";
    if (rel_path == "channels" || rel_path.starts_with("channels/")) return "derived";
    return std::nullopt;
}

bool in_offload_window(std::string_view rel_path, std::uint64_t size) {
    return !ends_with_md(rel_path) && size > OFFLOAD_THRESHOLD && size <= FILE_SIZE_LIMIT;
}

bool is_agent_skill_path(std::string_view rel_path) {
    const auto components = split(rel_path);
    if (components.back() != "SKILL.md") return false;
    return std::find(components.begin(), components.end() - 1, ".agents") != components.end() - 1;
}

std::optional<std::string> project_slug_of(std::string_view workspace_rel_path) {
    if (workspace_rel_path.empty()) return std::nullopt;
    // A leading "/" is a component of its own, as a path's root is.
    if (workspace_rel_path.front() == '/') return "/";
    std::string_view first = workspace_rel_path.substr(0, workspace_rel_path.find('/'));
    if (first.find('\0') != std::string_view::npos || !unicode::is_valid_utf8(first)) return std::nullopt;
    return std::string(first);
}

std::string humanize(std::string_view text) {
    // Link resolution humanizes every name of a project, nearly all of them ASCII; for those the
    // walk needs no decoding and no GLib string per character. A NUL takes the general path,
    // which reads it as an invalid byte.
    const bool plain_ascii = std::all_of(
        text.begin(), text.end(), [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
    if (plain_ascii) {
        std::string out;
        out.reserve(text.size());
        bool pending_space = false;
        for (char c : text) {
            if (c == '-' || c == '_' || is_white_space(static_cast<gunichar>(c))) {
                pending_space = true;
                continue;
            }
            if (pending_space && !out.empty()) out += ' ';
            pending_space = false;
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return out;
    }
    if (text.find('\0') != std::string_view::npos || !unicode::is_valid_utf8(text)) {
        // Names come from file names, which need not be UTF-8; such bytes take part as the
        // replacement character, as in every other lossy reading of a path.
        return humanize(unicode::replace_nul(unicode::decode_lossy(text)));
    }
    std::string out;
    bool pending_space = false;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '-' || c == '_' || is_white_space(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) out += ' ';
        pending_space = false;
        append_lower(out, p, g_utf8_next_char(p));
    }
    return out;
}

}  // namespace pelko::watcher
