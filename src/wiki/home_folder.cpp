/*
 * Works out which folder holds a home project's files: the root of its storage project joined with
 * a slug for the home project. The storage project comes from a process-wide lookup that must be
 * set before a folder is asked for, and the slug from the home project's database row.
 */
#include <utility>

#include "formats/wiki.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::wiki {

namespace {

// False for empty text and for punctuation alone, such as "---"; one alphanumeric code point
// anywhere is enough.
bool has_slug_character(std::string_view text) {
    bool found = false;
    unicode::for_each_code_point(
        text, [&](char32_t cp, std::size_t, std::size_t) { found = found || unicode::is_alphanumeric(cp); });
    return found;
}

// A function-local static is built on first use, so the lookup can be set even while other globals
// are still being initialized.
StorageLookup& storage_lookup() {
    static StorageLookup lookup;
    return lookup;
}

}  // namespace

// Replaces any earlier lookup; passing an empty one makes storage_project throw again.
void set_storage_lookup(StorageLookup lookup) { storage_lookup() = std::move(lookup); }

WikiProject storage_project(const db::Pool& pool, const std::string& home_project_id) {
    const StorageLookup& lookup = storage_lookup();
    if (!lookup) throw Error("no storage lookup for home projects");
    return lookup(pool, home_project_id);
}

std::string home_project_slug(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result = pool.acquire()->exec(R"(select name, project_uid from home_projects where id = $1)",
                                             {db::param(home_project_id)});
    if (result.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    // A null project_uid becomes empty text, which has no slug character, so the slug then falls
    // back to the id.
    return home_project_slug(result.text(0, 0), result.get(0, 1).value_or(""), home_project_id);
}

// A name with a letter or digit wins. With name "!!!" and uid "ab12" the slug is made from "ab12";
// with an empty uid, from the id.
std::string home_project_slug(std::string_view name, std::string_view project_uid,
                              std::string_view home_project_id) {
    if (has_slug_character(name)) return slugify(name);
    // A slug made of nothing would be a fresh ULID at every call, and every writer would put
    // the home project's files in a folder of its own.
    return slugify(has_slug_character(project_uid) ? project_uid : home_project_id);
}

// Only computes the path and creates nothing. Renaming the home project can change the result,
// since the name feeds the slug.
std::filesystem::path home_project_folder(const db::Pool& pool, const std::string& home_project_id) {
    const WikiProject storage = storage_project(pool, home_project_id);
    return storage.root / home_project_slug(pool, home_project_id);
}

}  // namespace pelko::wiki
