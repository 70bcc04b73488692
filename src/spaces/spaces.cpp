#include "spaces/spaces.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "workspace/repo.hpp"
#include "workspace/workspace.hpp"

namespace pelko::spaces {

namespace {

constexpr std::size_t SLUG_NAME_CHARS = 32;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The UUID parser's refusal, worded once for every id this module reads.
std::string parse_or_throw(std::string_view text) {
    std::optional<std::string> id = canonical_uuid(text);
    if (!id) throw Error("invalid UUID: " + json::debug_quote(text));
    return *id;
}

// The first 8 hex digits of the id, lower-cased; the slug's suffix.
std::string id_prefix(std::string_view id) {
    std::string digits;
    for (char c : id) {
        if (c == '-') break;
        if (is_hex(c)) digits += lower(c);
        if (digits.size() == 8) break;
    }
    return digits;
}

// A missing row is the one lookup failure that means "make the project": a broken database
// must never look like a Space that was never mirrored.
std::optional<workspace::Project> existing_project(const db::Pool& pool, const std::string& id) {
    try {
        return workspace::get_project(pool, id);
    } catch (const Error& e) {
        if (e.message() == db::ROW_NOT_FOUND) return std::nullopt;
        throw;
    }
}

void refresh(const db::Pool& pool, const workspace::Project& project, const team::Space& space,
             const std::optional<std::string>& team_id) {
    static constexpr std::string_view RENAME = R"(update projects set name = $2 where id = $1)";
    // The user names their own Personal space; the cloud's name for it never wins.
    if (space.kind != "personal" && project.name != space.name)
        pool.acquire()->exec(RENAME, {db::param(project.id), db::param(space.name)});
    workspace::set_project_space(pool, project.id, space.kind, team_id);
}

void create(const db::Pool& pool, const std::string& workspace_id, const std::string& id,
            const team::Space& space, const std::optional<std::string>& team_id) {
    static constexpr std::string_view UPSERT =
        R"(insert into projects (id, workspace_id, name, slug, space_kind, team_id) values ($1, $2, $3, $4, $5, $6) on conflict (id) do update set space_kind = excluded.space_kind, team_id = excluded.team_id returning id, workspace_id, name, slug, mode, root_path, space_kind)";
    const std::string slug = slug_for(space.name, id);
    const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    const std::filesystem::path folder = std::filesystem::path(workspace.root_path) / slug;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Error(error.message(), Error::Origin::Io);
    workspace::ensure_git_repo(folder);
    pool.acquire()->exec(UPSERT, {db::param(id), db::param(workspace_id), db::param(space.name),
                                  db::param(slug), db::param(space.kind), team_id});
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.size() == 45 && unicode::to_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string id;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (!is_hex(digits[i])) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
        id += lower(digits[i]);
    }
    return id;
}

std::string slug_for(std::string_view name, std::string_view id) {
    const std::string lowered = unicode::to_lower(name);
    std::string joined;
    bool pending_hyphen = false;
    unicode::for_each_code_point(lowered, [&](char32_t cp, std::size_t, std::size_t) {
        const bool keep = cp < 0x80 && std::isalnum(static_cast<int>(cp)) != 0;
        if (!keep) {
            pending_hyphen = true;
            return;
        }
        if (pending_hyphen && !joined.empty()) joined += '-';
        pending_hyphen = false;
        joined += static_cast<char>(cp);
    });
    std::string kept = joined.substr(0, SLUG_NAME_CHARS);
    while (!kept.empty() && kept.back() == '-') kept.pop_back();
    const std::string suffix = id_prefix(id);
    return kept.empty() ? "space-" + suffix : kept + "-" + suffix;
}

void materialize(const db::Pool& pool, const std::string& workspace_id, const team::Space& space) {
    const std::string id = parse_or_throw(space.project_id);
    std::optional<std::string> team_id;
    if (space.team_id) team_id = parse_or_throw(*space.team_id);
    if (std::optional<workspace::Project> project = existing_project(pool, id)) {
        refresh(pool, *project, space, team_id);
        return;
    }
    create(pool, workspace_id, id, space, team_id);
}

bool materialize_space_by_id(const db::Pool& pool, const std::string& workspace_id,
                             const std::string& space_id) {
    const std::vector<team::Space> spaces = team::list_my_spaces();
    for (const team::Space& space : spaces) {
        if (space.project_id != space_id) continue;
        materialize(pool, workspace_id, space);
        return true;
    }
    return false;
}

}  // namespace pelko::spaces
