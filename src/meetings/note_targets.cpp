#include <fmt/format.h>

#include "channels/storage.hpp"
#include "formats/wiki.hpp"
#include "home/contexts.hpp"
#include "meetings/note.hpp"
#include "util/log.hpp"
#include "wiki/docs.hpp"
#include "wiki/relocate.hpp"
#include "wiki/tree.hpp"

// What the note commands do with a session's note: find it, make the project's prompt override,
// and file the note under a home project.
namespace pelko::meetings::note {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "pelko_lib::meetings::note";

}  // namespace

NoteTarget note_target(const db::Pool& pool, const std::string& session_id) {
    const std::optional<history::SessionEntry> session = history::get(pool, session_id);
    if (!session) throw Error("meeting session not found");
    if (!session->doc_id) throw Error("this meeting has no note document yet");
    const std::optional<std::string> rel_path = note_rel_path(pool, session->project_id, *session->doc_id);
    if (!rel_path) throw Error("the note document is no longer in the wiki");
    return NoteTarget{session->project_id, *rel_path};
}

NoteTarget ensure_prompt_doc(App& app, const db::Pool& pool, const std::string& project_id) {
    const fs::path root = wiki::project_root(pool, project_id);
    std::error_code error;
    // Anything standing there, a folder too, is the user's: it is answered and never replaced.
    if (fs::status(root / PROMPT_OVERRIDE, error).type() != fs::file_type::not_found && !error)
        return NoteTarget{project_id, PROMPT_OVERRIDE};
    const wiki::Doc doc = wiki::create_doc_with(app, pool, project_id, ".agents", "Meeting notes prompt",
                                                "doc", nlohmann::json::object(), std::string(BUILTIN_PROMPT));
    if (doc.rel_path != PROMPT_OVERRIDE)
        log::warn(TARGET, "meetings: prompt override landed at {} (expected {})", doc.rel_path,
                  PROMPT_OVERRIDE);
    return NoteTarget{project_id, doc.rel_path};
}

std::string move_to_project(const db::Pool& pool, const std::string& session_id,
                            const std::string& home_project_id) {
    const std::optional<history::SessionEntry> session = history::get(pool, session_id);
    if (!session) throw Error("meeting session not found");
    // The notes agent edits the note at its path until the run ends; a move under it would
    // leave its edits, or the note, behind.
    if (session->status == "enhancing")
        throw Error("This meeting's note is being written \u2014 try again when it finishes.");
    if (!session->doc_id) throw Error("this meeting has no note document to move yet");
    const std::string doc_id = *session->doc_id;
    const std::string storage = with_context("could not resolve the project's storage", [&] {
        return channels::wiki_project_for_home_project(pool, home_project_id).id;
    });
    const std::string name = with_context("could not resolve the project name", [&] {
        db::Result rows = pool.acquire()->exec("select name from home_projects where id = $1",
                                               {db::param(home_project_id)});
        if (rows.rows() != 1)
            throw Error(rows.rows() == 0
                            ? "no rows returned by a query that expected to return at least one row"
                            : "query returned more than one row");
        return rows.text(0, 0);
    });
    const std::string folder = wiki::slugify(name) + "/" + NOTES_FOLDER;
    std::optional<std::string> found = note_rel_path(pool, session->project_id, doc_id);
    // A move cut short once the note had reached the storage, before the row named it (the
    // program stopped in between), is finished from where the note now is.
    const bool crossed = !found && session->project_id != storage &&
                         (found = note_rel_path(pool, storage, doc_id)).has_value();
    if (!found) throw Error("the note document is no longer in the wiki");

    const auto store_project = [&] {
        db::Result updated =
            pool.acquire()->exec("update meeting_sessions set project_id = $2, doc_id = $3 where id = $1",
                                 {db::param(session_id), db::param(storage), db::param(doc_id)});
        if (updated.affected() == 0) throw Error("meeting session vanished while moving its note");
    };
    std::string current = *found;
    if (session->project_id == storage || crossed) {
        if (current.size() > folder.size() && current.compare(0, folder.size(), folder) == 0 &&
            current[folder.size()] == '/') {
            if (crossed) store_project();
            return current;
        }
    } else {
        current = with_context("could not move the meeting note to the project", [&] {
            return wiki::move_to_space(pool, session->project_id, current, storage).rel_path;
        });
    }
    // The row names the project holding the note before the note is filed, so a failure of the
    // filing leaves a session whose note is still found, and a retry moves that same note.
    store_project();
    const std::size_t slash = current.rfind('/');
    const std::string file = slash == std::string::npos ? current : current.substr(slash + 1);
    const std::string final_path =
        with_context("could not file the meeting note under the project's Meetings/ folder", [&] {
            return wiki::move_doc(pool, storage, current, folder + "/" + (file.empty() ? current : file));
        });
    try {
        home::add_context(pool, home_project_id, storage, folder, "folder");
    } catch (const std::exception& e) {
        log::warn(TARGET, "meetings: note moved but registering the Meetings context failed: {}",
                  full_message(e));
    }
    return final_path;
}

}  // namespace pelko::meetings::note
