#include <algorithm>
#include <filesystem>

#include "agent/manager.hpp"
#include "channels/storage.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "core/runtime.hpp"
#include "engines/session_dirs.hpp"
#include "formats/wiki.hpp"
#include "home/contexts.hpp"
#include "home/home_projects.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "wiki/relocate.hpp"
#include "workspace/workspace.hpp"

namespace pelko::home {

namespace {

namespace fs = std::filesystem;

struct StoredName {
    std::string name;
    std::string project_uid;
    std::string workspace_id;
};

StoredName stored_name(const db::Pool& pool, const std::string& home_project_id) {
    db::Result row =
        pool.acquire()->exec(R"(select name, project_uid, workspace_id from home_projects where id = $1)",
                             {db::param(home_project_id)});
    if (row.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    return {row.text(0, 0), row.text(0, 1), row.text(0, 2)};
}

// A rename that moves a folder, as its journal holds it from before the folder moves until the
// cloud has the new title.
struct Journal {
    std::string home_project_id;
    std::string storage_project_id;
    std::string old_folder;
    std::string new_folder;
    std::string new_name;
    // The home projects whose refs changed, once the refs and the name are stored.
    std::optional<std::vector<std::string>> touched;
};

std::vector<Journal> journals_of(const db::Result& rows) {
    std::vector<Journal> journals;
    for (int row = 0; row < rows.rows(); ++row) {
        Journal journal{rows.text(row, 0), rows.text(row, 1), rows.text(row, 2),
                        rows.text(row, 3), rows.text(row, 4), std::nullopt};
        if (rows.get(row, 5)) journal.touched = rows.text_array(row, 5);
        journals.push_back(std::move(journal));
    }
    return journals;
}

constexpr std::string_view JOURNAL_SELECT =
    R"(select home_project_id::text, storage_project_id::text, old_folder, new_folder, new_name, touched from home_project_renames)";

std::optional<Journal> journal_of(const db::Pool& pool, const std::string& home_project_id) {
    const std::vector<Journal> journals = journals_of(pool.acquire()->exec(
        std::string(JOURNAL_SELECT) + " where home_project_id = $1", {db::param(home_project_id)}));
    if (journals.empty()) return std::nullopt;
    return journals.front();
}

void write_journal(const db::Pool& pool, const Journal& journal) {
    static constexpr std::string_view SQL =
        R"(insert into home_project_renames (home_project_id, storage_project_id, old_folder, new_folder, new_name) values ($1, $2, $3, $4, $5))";
    pool.acquire()->exec(
        SQL, {db::param(journal.home_project_id), db::param(journal.storage_project_id),
              db::param(journal.old_folder), db::param(journal.new_folder), db::param(journal.new_name)});
}

// A journal left behind only makes a later start send the title and the refs once more.
void drop_journal(const db::Pool& pool, const std::string& home_project_id) {
    log::best_effort("pelko_lib::home", "drop the rename journal of " + home_project_id, [&] {
        pool.acquire()->exec(R"(delete from home_project_renames where home_project_id = $1)",
                             {db::param(home_project_id)});
    });
}

bool rename_journalled(const db::Pool& pool, const std::string& home_project_id) {
    return pool.acquire()
        ->exec(R"(select exists (select 1 from home_project_renames where home_project_id = $1))",
               {db::param(home_project_id)})
        .boolean(0, 0);
}

// Every ref of any home project at the old folder or below it in the storage project now names
// the same place under the new folder; a sibling whose name only begins with the old one stays.
// Answers the home projects whose refs changed, one per changed ref. Running it again changes
// nothing more.
std::vector<std::string> repoint_refs(db::Connection& connection, const std::string& storage_project_id,
                                      const std::string& old_folder, const std::string& new_folder) {
    static constexpr std::string_view SQL =
        R"(update project_contexts set rel_path = $3 || substring(rel_path from char_length($2::text) + 1) where project_id = $1 and (rel_path = $2 or rel_path like $2 || '/%') returning home_project_id)";
    return db::first_column_texts(
        connection.exec(SQL, {db::param(storage_project_id), db::param(old_folder), db::param(new_folder)}));
}

constexpr std::string_view STORE =
    R"(update home_projects set name = $2 where id = $1 returning id, workspace_id, name, project_uid, channel_id, last_opened_at, visibility, coalesce((select c.project_uid = 'org-general' from channel_cache c where c.id = home_projects.channel_id), false) as is_org_general)";

// The refs and the name follow the moved folder in one transaction, which also notes in the
// journal whose refs changed: a kill leaves both stored or neither.
HomeProject store_renamed(const db::Pool& pool, Journal& journal) {
    db::Lease lease = pool.acquire();
    return db::transaction(*lease, [&](db::Connection& connection) {
        std::vector<std::string> touched =
            repoint_refs(connection, journal.storage_project_id, journal.old_folder, journal.new_folder);
        const db::Result stored =
            connection.exec(STORE, {db::param(journal.home_project_id), db::param(journal.new_name)});
        if (stored.rows() == 0) throw Error(workspace::home_project_not_found(journal.home_project_id));
        connection.exec(R"(update home_project_renames set touched = $2::text[] where home_project_id = $1)",
                        {db::param(journal.home_project_id), db::text_array_param(touched)});
        journal.touched = std::move(touched);
        return HomeProject::from_row(stored, 0);
    });
}

// The record of a rename whose refs and name are stored already.
HomeProject stored_again(const db::Pool& pool, const Journal& journal) {
    const db::Result stored =
        pool.acquire()->exec(STORE, {db::param(journal.home_project_id), db::param(journal.new_name)});
    if (stored.rows() == 0) throw Error(workspace::home_project_not_found(journal.home_project_id));
    return HomeProject::from_row(stored, 0);
}

// The engines keep their sessions by folder path, and a live session still works in the old one.
void follow_folder(const db::Pool& pool, const std::string& home_project_id, const fs::path& old_path,
                   const fs::path& new_path) {
    agent::migrate_engine_session_dirs(old_path, new_path);
    agent::shutdown_project_sessions(pool, home_project_id);
}

// Moves the home project's folder when it exists. Once the folder stands under its new name, a
// failed index rebuild must not fail the rename: the stored name has to follow the folder, or
// the next lookup would name a folder that is gone.
void move_home_folder(const db::Pool& pool, const fs::path& storage_root, const std::string& storage_id,
                      const std::string& old_folder, const std::string& new_folder) {
    if (!fs::is_directory(storage_root / old_folder)) return;
    try {
        wiki::move_folder(pool, storage_id, old_folder, new_folder);
    } catch (const std::exception& e) {
        std::error_code error;
        const bool moved = !fs::exists(storage_root / old_folder, error) &&
                           fs::is_directory(storage_root / new_folder, error);
        if (!moved) throw;
        log::to_stderr("warning: rebuild the index after moving " + json::debug_quote(old_folder) + " to " +
                       json::debug_quote(new_folder) + " failed: " + std::string(e.what()));
    }
}

// What the cloud hears of a rename: the refs of every home project whose refs changed, then the
// channel's new title. Failures are warnings.
void tell_cloud(const db::Pool& pool, const std::string& home_project_id, std::vector<std::string> touched,
                const std::optional<std::string>& channel_id, const std::string& new_name) {
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::string& pushed : touched) {
        try {
            push_context_refs(pool, pushed);
        } catch (const std::exception& e) {
            log::to_stderr("warning: push context refs for " + pushed + " after rename failed: " + e.what());
        }
    }
    if (channel_id) {
        const cloud::JsonBody body(nlohmann::json{{"title", new_name}});
        try {
            cloud_channels::require_cloud_org_of_home_project(pool, home_project_id);
            cloud_channels::cloud_call(
                "PUT", "/channels/" + cloud::encode_path_segment(*channel_id) + "/title", &body);
        } catch (const std::exception& e) {
            log::to_stderr("warning: cloud rename for " + json::debug_quote(new_name) +
                           " failed: " + full_message(e));
        }
    }
}

fs::path storage_root_of(const db::Pool& pool, const std::string& storage_project_id) {
    const workspace::Project project = workspace::get_project(pool, storage_project_id);
    return workspace::project_root(workspace::get_workspace(pool, project.workspace_id), project);
}

// The local half of finishing a journalled rename that a kill or a failure cut: a folder that
// never moved leaves nothing to finish, and the journal goes (none of the rename happened); a
// folder that moved (or that was not there to move) has the refs, the name and the engines'
// sessions follow it. Answers the renamed record when the cloud is still to be told.
std::optional<HomeProject> finish_locally(const db::Pool& pool, Journal& journal) {
    const fs::path root = storage_root_of(pool, journal.storage_project_id);
    if (!journal.touched && fs::is_directory(root / journal.old_folder)) {
        drop_journal(pool, journal.home_project_id);
        return std::nullopt;
    }
    const HomeProject renamed = journal.touched ? stored_again(pool, journal) : store_renamed(pool, journal);
    follow_folder(pool, journal.home_project_id, root / journal.old_folder, root / journal.new_folder);
    return renamed;
}

void tell_cloud_and_drop(const db::Pool& pool, const Journal& journal, const HomeProject& renamed) {
    tell_cloud(pool, journal.home_project_id, journal.touched.value_or(std::vector<std::string>{}),
               renamed.channel_id, journal.new_name);
    drop_journal(pool, journal.home_project_id);
}

}  // namespace

void finish_interrupted_renames(const db::Pool& pool) {
    const std::vector<Journal> journals = journals_of(pool.acquire()->exec(std::string(JOURNAL_SELECT)));
    std::vector<std::pair<Journal, HomeProject>> to_tell;
    for (Journal journal : journals) {
        try {
            if (std::optional<HomeProject> renamed = finish_locally(pool, journal))
                to_tell.emplace_back(std::move(journal), std::move(*renamed));
        } catch (const std::exception& e) {
            log::to_stderr("warning: finishing the rename of " + journal.home_project_id +
                           " failed; tried again at the next start: " + full_message(e));
        }
    }
    if (to_tell.empty()) return;
    runtime::spawn([pool, to_tell = std::move(to_tell)] {
        for (const auto& [journal, renamed] : to_tell) tell_cloud_and_drop(pool, journal, renamed);
    });
}

HomeProject rename_home_project(const db::Pool& pool, const std::string& home_project_id,
                                const std::string& new_name) {
    // A rename of this project that a failure cut is finished first, so that this one starts
    // from where its folder stands.
    if (std::optional<Journal> left = journal_of(pool, home_project_id)) {
        if (std::optional<HomeProject> renamed = finish_locally(pool, *left))
            tell_cloud_and_drop(pool, *left, *renamed);
    }
    const StoredName current = stored_name(pool, home_project_id);
    const std::string old_folder =
        wiki::home_project_slug(current.name, current.project_uid, home_project_id);
    const std::string new_folder = wiki::home_project_slug(new_name, current.project_uid, home_project_id);

    if (old_folder == new_folder) {
        db::Result stored = pool.acquire()->exec(STORE, {db::param(home_project_id), db::param(new_name)});
        if (stored.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
        const HomeProject renamed = HomeProject::from_row(stored, 0);
        tell_cloud(pool, home_project_id, {}, renamed.channel_id, new_name);
        return renamed;
    }
    // Another home project's folder is its own, whether or not anything stands in it yet.
    const std::vector<std::string> taken = taken_folder_names(pool, current.workspace_id, home_project_id);
    if (std::find(taken.begin(), taken.end(), new_folder) != taken.end())
        throw Error("a folder named '" + new_folder + "' already belongs to another project");
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);

    // The folder, the index and history, the refs, the name, the engines' sessions and the cloud
    // change one after another: the journal, written before the first of them, lets the next
    // start finish a rename a kill cut, or drop one whose folder never moved.
    Journal journal{home_project_id, storage.id, old_folder, new_folder, new_name, std::nullopt};
    write_journal(pool, journal);
    try {
        move_home_folder(pool, storage.root, storage.id, old_folder, new_folder);
    } catch (...) {
        // The folder stands where it stood: nothing of the rename happened.
        drop_journal(pool, home_project_id);
        throw;
    }
    // A failure from here on leaves the journal, which the next rename or start finishes.
    const HomeProject renamed = store_renamed(pool, journal);
    follow_folder(pool, home_project_id, storage.root / old_folder, storage.root / new_folder);
    tell_cloud_and_drop(pool, journal, renamed);
    return renamed;
}

void converge_project_name(const db::Pool& pool, const std::string& home_project_id,
                           const std::string& new_name) {
    const StoredName current = stored_name(pool, home_project_id);
    if (current.name == new_name) return;
    // A rename under way moves the folder and then sends its own title; the channel's old one
    // must not take the name back from the folder meanwhile.
    if (rename_journalled(pool, home_project_id)) return;
    const std::string old_folder =
        wiki::home_project_slug(current.name, current.project_uid, home_project_id);
    const std::string new_folder = wiki::home_project_slug(new_name, current.project_uid, home_project_id);
    std::optional<channels::WikiProject> storage;
    if (old_folder != new_folder) {
        try {
            storage = channels::wiki_project_for_home_project(pool, home_project_id);
        } catch (const std::exception&) {
            // Without its storage project there is no folder to follow; the name still follows.
        }
    }
    if (storage) repoint_refs(*pool.acquire(), storage->id, old_folder, new_folder);
    pool.acquire()->exec(R"(update home_projects set name = $2 where id = $1)",
                         {db::param(home_project_id), db::param(new_name)});
    if (storage) follow_folder(pool, home_project_id, storage->root / old_folder, storage->root / new_folder);
}

}  // namespace pelko::home
