/*
 * Turns the project names and ids that callers pass into database ids, makes and checks app slugs,
 * and keeps the Desk pins as rows of myspace_pins. Pinning and unpinning run the same two steps,
 * resolve_pin_project and then pin_key, so the same arguments lead to the same row. App items
 * belong to a row of home_projects and other items to a row of projects, and the kind decides
 * which table is asked. The database holds the state between calls; the disk is asked only whether
 * an app exists before it is pinned.
 */
#include <array>
#include <utility>

#include "core/record_row.hpp"
#include "formats/wiki.hpp"
#include "home/myspace.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::myspace {

namespace {

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// The one letter an accented Latin letter folds to in a slug, or 0.
char folded_letter(char32_t cp) {
    // Lowercase letters only, so the text has to be lowered before the lookup, as slugify does.
    // One letter comes out for one letter in: "straße" gives "strase" and "æ" gives "a".
    static constexpr std::array<std::pair<std::u32string_view, char>, 9> TABLE{{
        {U"ß", 's'},
        {U"àáâãäåæ", 'a'},
        {U"ç", 'c'},
        {U"èéêë", 'e'},
        {U"ìíîï", 'i'},
        {U"ñ", 'n'},
        {U"òóôõöøœ", 'o'},
        {U"ùúûü", 'u'},
        {U"ýÿ", 'y'},
    }};
    for (const auto& [letters, letter] : TABLE)
        if (letters.find(cp) != std::u32string_view::npos) return letter;
    // No entry folds to 0, so slugify can use the result directly as its condition.
    return 0;
}

// A true answer also means the code point fits in one char, which the cast in slugify relies on.
bool is_ascii_alphanumeric(char32_t cp) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
}

}  // namespace

// ---- Naming a project or a home project ----

std::optional<std::string> try_resolve_project_id(const db::Pool& pool, std::string_view reference,
                                                  const std::string& workspace_id) {
    // One statement either way: a UUID that names no project is not tried as a slug.
    db::Result rows = [&] {
        // Text that parses as a UUID is looked up by id, in its parsed form; other text is
        // compared with the slug exactly as given.
        if (std::optional<std::string> id = uuid::parse(reference)) {
            return pool.acquire()->exec("select id from projects where id = $1 and workspace_id = $2",
                                        {db::param(*id), db::param(workspace_id)});
        }
        return pool.acquire()->exec("select id from projects where workspace_id = $1 and slug = $2",
                                    {db::param(workspace_id), db::param(reference)});
    }();
    if (rows.rows() == 0) return std::nullopt;
    return rows.text(0, 0);
}

std::string resolve_project_id(const db::Pool& pool, std::string_view reference,
                               const std::string& workspace_id) {
    if (std::optional<std::string> id = try_resolve_project_id(pool, reference, workspace_id)) return *id;
    throw Error("no project with id or folder name " + json::debug_quote(reference) + " in this workspace");
}

// The folder name of a home project is computed from its name, uid and id, so it cannot be matched
// in SQL. A UUID is settled by one query; any other reference is compared in turn with the
// computed name of the workspace's projects.
std::string resolve_home_project_id(const db::Pool& pool, std::string_view reference,
                                    const std::string& workspace_id) {
    if (std::optional<std::string> id = uuid::parse(reference)) {
        db::Result rows =
            pool.acquire()->exec("select id from home_projects where id = $1 and workspace_id = $2",
                                 {db::param(*id), db::param(workspace_id)});
        // A UUID that finds no row ends here and is not tried as a folder name.
        if (rows.rows() == 0) {
            throw Error("no project with id " + json::debug_quote(reference) + " in this workspace");
        }
        return rows.text(0, 0);
    }
    // Oldest first, so of two names with one folder name the same project answers every time.
    db::Result rows = pool.acquire()->exec(
        "select id, name, project_uid from home_projects where workspace_id = $1 order by created_at",
        {db::param(workspace_id)});
    for (int row = 0; row < rows.rows(); ++row) {
        const std::string id = rows.text(row, 0);
        // The folder's own slug, so a name that slugs to nothing still has one stable folder name.
        if (wiki::home_project_slug(rows.text(row, 1), rows.text(row, 2), id) == reference) return id;
    }
    throw Error("no project with folder name " + json::debug_quote(reference) + " in this workspace");
}

std::string home_folder_slug(const db::Pool& pool, const std::string& home_project_id) {
    return wiki::home_project_slug(pool, home_project_id);
}

std::filesystem::path resolve_home_project_folder(const db::Pool& pool, const std::string& home_project_id) {
    return wiki::home_project_folder(pool, home_project_id);
}

// Empty means that no project was named, while a project that is named but not found throws.
// pin_add refuses the empty result; pin_remove_ref accepts it as a workspace-level pin.
std::optional<std::string> resolve_pin_project(const db::Pool& pool, const std::string& workspace_id,
                                               std::string_view kind,
                                               const std::optional<std::string>& project) {
    // Blankness only decides whether a project was named; the lookups take the text as given.
    if (!project || is_blank(*project)) return std::nullopt;
    if (kind == "app") return resolve_home_project_id(pool, *project, workspace_id);
    return resolve_project_id(pool, *project, workspace_id);
}

// ---- Durable apps: slugs and files ----

std::string slugify(std::string_view title) {
    // Lowering comes first because the folding table has no capitals. " Relatório de Vendas! " is
    // trimmed and lowered, "ó" becomes "o", the spaces and "!" become dashes, and the last dash is
    // dropped: "relatorio-de-vendas".
    const std::string lowered = unicode::to_lower(unicode::trim_white_space(title));
    std::string out;
    bool after_separator = false;
    unicode::for_each_code_point(lowered, [&](char32_t cp, std::size_t, std::size_t) {
        if (is_ascii_alphanumeric(cp)) {
            out += static_cast<char>(cp);
            after_separator = false;
        } else if (char letter = folded_letter(cp)) {
            out += letter;
            // A run of other characters gives one dash, and none at the start: in "Q1 — Plan" the
            // first space writes it and the next two characters are skipped, which gives
            // "q1-plan".
            after_separator = false;
        } else if (!after_separator && !out.empty()) {
            out += '-';
            after_separator = true;
        }
    });
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) return "app";
    return out;
}

// Accepts just the text that slugify would leave unchanged: "Sales" and "sales--q1" are refused,
// "sales-q1" passes. The slug becomes a folder name in app_path_at, which does no check of its
// own, so this has to run first.
void validate_slug(std::string_view slug) {
    const bool invalid = slug.empty() || slug.find('/') != std::string_view::npos ||
                         slug.find('\\') != std::string_view::npos ||
                         slug.find("..") != std::string_view::npos || slugify(slug) != slug;
    if (invalid) throw Error("invalid app slug: " + json::debug_quote(slug));
}

std::string title_from_slug(std::string_view slug) {
    std::string title;
    std::size_t start = 0;
    // After the last piece start is size + 1, which ends the loop. A start equal to the size is
    // still a valid argument for substr and gives an empty piece.
    while (start <= slug.size()) {
        std::size_t end = slug.find('-', start);
        if (end == std::string_view::npos) end = slug.size();
        const std::string_view piece = slug.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t first_end = 0;
            // first_end becomes the byte length of the first character, so a letter of several
            // bytes is raised whole and the rest is appended untouched: "sales-q1" gives "Sales
            // Q1".
            const char32_t first = unicode::detail::next_code_point(piece, first_end);
            if (!title.empty()) title += ' ';
            title += unicode::to_upper(unicode::encode(first));
            title += piece.substr(first_end);
        }
        start = end + 1;
    }
    return title;
}

std::filesystem::path app_path_at(const std::filesystem::path& root, std::string_view slug) {
    return root / "apps" / std::string(slug) / "app.openui";
}

// ---- Desk pins ----

std::vector<Pin> pin_list(const db::Pool& pool, const std::string& workspace_id) {
    db::Result rows = pool.acquire()->exec(
        "select item_key, kind, project_id, item_ref, title from myspace_pins where workspace_id = $1 "
        "order by created_at desc",
        {db::param(workspace_id)});
    return record::read_rows<Pin>(rows);
}

// Nothing is written until every check has passed. The kind is checked first because
// resolve_pin_project sends any kind but "app" to the projects table.
void pin_add(const db::Pool& pool, const std::string& workspace_id, std::string_view kind,
             const std::optional<std::string>& project, const std::string& ref,
             const std::optional<std::string>& title) {
    if (kind != "doc" && kind != "collection" && kind != "app") {
        throw Error("invalid pin kind: " + json::debug_quote(kind) + " (doc | collection | app)");
    }
    if (is_blank(ref)) throw Error("pin ref must not be empty");
    const std::optional<std::string> project_id = resolve_pin_project(pool, workspace_id, kind, project);
    if (!project_id) {
        throw Error(
            "a " + std::string(kind) +
            " pin needs a project — Desk is a single fixed artifact, so only project items are pinnable");
    }
    if (kind == "app") {
        // Has to come before the path is built, since the ref is used there as a folder name.
        validate_slug(ref);
        const std::filesystem::path folder = resolve_home_project_folder(pool, *project_id);
        // With an error code the status call reports a file system error instead of throwing, so
        // an unreadable path and a missing file give the same message.
        std::error_code error;
        const std::filesystem::file_status file = std::filesystem::status(app_path_at(folder, ref), error);
        if (error || !std::filesystem::exists(file))
            throw Error("no app with slug " + json::debug_quote(ref) + " to pin");
    }
    const std::string key = pin_key(kind, project_id, ref);
    // A blank title counts as none and falls back to the default.
    const std::string_view given = title ? unicode::trim_white_space(*title) : std::string_view();
    const std::string tab_title = given.empty() ? default_pin_title(kind, ref) : std::string(given);
    // Pinning again only renews the title: the creation time, and so the tab's place, stays.
    pool.acquire()->exec(
        "insert into myspace_pins (workspace_id, item_key, kind, project_id, item_ref, title) "
        "values ($1, $2, $3, $4, $5, $6) on conflict (workspace_id, item_key) do update set title = "
        "excluded.title",
        {db::param(workspace_id), db::param(key), db::param(kind), db::param(*project_id), db::param(ref),
         db::param(tab_title)});
}

std::string pin_key(std::string_view kind, const std::optional<std::string>& project_id,
                    std::string_view ref) {
    const std::string_view prefix = kind == "doc" ? "doc" : kind == "collection" ? "coll" : "app";
    return std::string(prefix) + ":" + (project_id ? *project_id : std::string("ws")) + ":" +
           std::string(ref);
}

std::string default_pin_title(std::string_view kind, std::string_view ref) {
    if (kind == "app") return title_from_slug(ref);
    const std::size_t slash = ref.rfind('/');
    std::string_view last = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
    if (last.size() >= 3 && last.ends_with(".md")) last.remove_suffix(3);
    return std::string(last);
}

// Rebuilds the key from its parts and does not look at the disk, so an app pin can be removed
// after its file is gone. A named project that does not resolve throws before anything is deleted.
void pin_remove_ref(const db::Pool& pool, const std::string& workspace_id, std::string_view kind,
                    const std::optional<std::string>& project, const std::string& ref) {
    const std::optional<std::string> project_id = resolve_pin_project(pool, workspace_id, kind, project);
    pin_remove(pool, workspace_id, pin_key(kind, project_id, ref));
}

// The number of deleted rows is not looked at, so a key that is not pinned passes quietly.
void pin_remove(const db::Pool& pool, const std::string& workspace_id, const std::string& item_key) {
    pool.acquire()->exec("delete from myspace_pins where workspace_id = $1 and item_key = $2",
                         {db::param(workspace_id), db::param(item_key)});
}

}  // namespace pelko::myspace
