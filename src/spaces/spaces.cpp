#include "spaces/spaces.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "capability_table/capabilities_cloud.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "wiki/context.hpp"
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

// The trigger under which a Space project whose first sync failed is queued again.
constexpr std::string_view RETRY_TRIGGER = "retry";

// The new project's first cycle. Nothing but the scheduler would ever sync a project without a
// local change, so one whose first sync failed is queued there before the error goes up.
void first_sync(const db::Pool& pool, const std::string& id) {
    try {
        sync::sync_project(pool, id);
    } catch (...) {
        sync::request_sync_now(id, RETRY_TRIGGER);
        throw;
    }
}

// The front end names the workspace and its personal project; both are checked here, before
// the personal project's id is offered to the cloud as the user's Personal space.
workspace::Project checked_personal_project(const db::Pool& pool, const std::string& workspace_id,
                                            const std::string& personal_project_id) {
    static constexpr std::string_view ORGANIZATION =
        R"(select o.workos_org_id from workspaces w join organizations o on o.id = w.organization_id where w.id = $1)";
    const std::string refused =
        "project " + personal_project_id + " is not the personal project of workspace " + workspace_id;
    std::optional<workspace::Project> project = workspace::find_project(pool, personal_project_id);
    if (!project || project->workspace_id != workspace_id || project->slug != workspace::PERSONAL_SLUG)
        throw Error(refused);
    std::optional<std::string> signed_in;
    try {
        signed_in = auth::session_workos_org_id();
    } catch (const std::exception& e) {
        throw prefixed("session unavailable: ", e);
    }
    db::Result owner = pool.acquire()->exec(ORGANIZATION, {db::param(workspace_id)});
    if (!signed_in || owner.rows() == 0 || owner.get(0, 0) != signed_in)
        throw Error("workspace " + workspace_id + " does not belong to the signed-in organization");
    return *project;
}

bool is_essential(const team::Space& space) { return space.kind == "personal" || space.kind == "general"; }

// What this workspace makes of a listed Space before anything is written: its ids in canonical
// form, and the project that already has its id. Throws when the Space cannot become a project
// here: an id that is no UUID, or an id another workspace's project already holds.
struct CheckedSpace {
    std::string id;
    std::optional<std::string> team_id;
    std::optional<workspace::Project> existing;
};

CheckedSpace checked_space(const db::Pool& pool, const std::string& workspace_id, const team::Space& space) {
    CheckedSpace checked{.id = parse_or_throw(space.project_id)};
    if (space.team_id) checked.team_id = parse_or_throw(*space.team_id);
    checked.existing = workspace::find_project(pool, checked.id);
    if (checked.existing && checked.existing->workspace_id != workspace_id)
        throw Error("project " + checked.id + " belongs to another workspace");
    return checked;
}

// Whether the Space passes the checks materialize makes before it writes; the mirror that
// follows says why one does not.
bool acceptable(const db::Pool& pool, const std::string& workspace_id, const team::Space& space) {
    try {
        checked_space(pool, workspace_id, space);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Mirrors one Space between its two progress events; a failure is a warning naming it, and the
// answer is whether the Space now has its project here.
bool mirror(App* app, const db::Pool& pool, const std::string& workspace_id, const team::Space& space,
            bool essential) {
    emit_progress(app, space, "running", essential);
    bool mirrored = true;
    try {
        materialize(pool, workspace_id, space);
    } catch (const std::exception& e) {
        log::to_stderr("warning: reconcile space " + json::debug_quote(space.name) + " failed: " + e.what());
        mirrored = false;
    }
    emit_progress(app, space, "done", essential);
    return mirrored;
}

void copy_capabilities(const db::Pool& pool, const std::string& workspace_id) {
    try {
        capabilities_cloud::reconcile(pool, workspace_id);
    } catch (const std::exception& e) {
        log::to_stderr(std::string("warning: reconcile space capabilities failed: ") + e.what());
    }
}

// The Spaces whose first syncs may take long, mirrored after the command has answered.
void mirror_in_background(App* app, db::Pool pool, std::vector<team::Space> spaces,
                          std::string workspace_id) {
    runtime::spawn(
        [app, pool = std::move(pool), spaces = std::move(spaces), workspace_id = std::move(workspace_id)] {
            for (const team::Space& space : spaces) mirror(app, pool, workspace_id, space, false);
            copy_capabilities(pool, workspace_id);
            if (app == nullptr) return;
            try {
                app->emit(DONE_EVENT);
            } catch (const std::exception&) {
                // Nobody to tell is no failure of the reconcile.
            }
        });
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
    const CheckedSpace checked = checked_space(pool, workspace_id, space);
    if (checked.existing) {
        refresh(pool, *checked.existing, space, checked.team_id);
        return;
    }
    create(pool, workspace_id, checked.id, space, checked.team_id);
    first_sync(pool, checked.id);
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

void emit_progress(App* app, const team::Space& space, std::string_view state, bool essential) {
    if (app == nullptr) return;
    const ReconcileProgress progress{space.project_id, space.name, space.kind, std::string(state), essential};
    try {
        app->emit(PROGRESS_EVENT, progress.to_json());
    } catch (const std::exception&) {
        // A front end that cannot be told stops nothing.
    }
}

std::vector<team::Space> reconcile_spaces(App* app, const db::Pool& pool, const std::string& workspace_id,
                                          const std::string& personal_project_id) {
    const workspace::Project personal = checked_personal_project(pool, workspace_id, personal_project_id);
    wiki::register_as_personal(pool, personal);
    try {
        team::ensure_general_space("General");
    } catch (const std::exception& e) {
        log::to_stderr(std::string("warning: ensure General space failed: ") + e.what());
    }
    std::vector<team::Space> listed = team::list_my_spaces();
    std::vector<team::Space> essential;
    std::vector<team::Space> background;
    for (const team::Space& space : listed) (is_essential(space) ? essential : background).push_back(space);

    // The front end is told only of Spaces this workspace holds, or will once the background
    // has mirrored them: the ones mirrored now that came through, and the later ones that pass
    // the checks made before anything is written.
    std::vector<team::Space> accepted;
    const auto answer = [&](const std::vector<bool>& essential_mirrored) {
        std::size_t next_essential = 0;
        for (const team::Space& space : listed) {
            const bool keep = is_essential(space) && app != nullptr ? essential_mirrored[next_essential++]
                                                                    : acceptable(pool, workspace_id, space);
            if (keep) accepted.push_back(space);
        }
    };
    if (app == nullptr) {
        answer({});
        essential.insert(essential.end(), background.begin(), background.end());
        mirror_in_background(nullptr, pool, std::move(essential), workspace_id);
        return accepted;
    }
    std::vector<bool> essential_mirrored;
    for (const team::Space& space : essential)
        essential_mirrored.push_back(mirror(app, pool, workspace_id, space, true));
    answer(essential_mirrored);
    if (background.empty()) {
        copy_capabilities(pool, workspace_id);
    } else {
        mirror_in_background(app, pool, std::move(background), workspace_id);
    }
    return accepted;
}

}  // namespace pelko::spaces
