#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"
#include "util/record.hpp"

// What a home project carries besides its row: the cloud channel bound to it and the context
// the user pinned to it (documents, files, folders or whole projects of the workspace). The
// refs into the home project's storage project travel with its cloud channel, so every member's
// machine converges on one list.
namespace pelko::home {

// One pinned context ref; `rel_path` is relative to the project's folder, empty for the whole
// project; `kind` is 'doc', 'folder', 'file' or 'source'.
struct ProjectContext {
    std::string id;
    std::string home_project_id;
    std::string project_id;
    std::string rel_path;
    std::string kind;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ProjectContext::id, "id"),
        record::field("home_project_id", &ProjectContext::home_project_id, "home_project_id"),
        record::field("project_id", &ProjectContext::project_id, "project_id"),
        record::field("rel_path", &ProjectContext::rel_path, "rel_path"),
        record::field("kind", &ProjectContext::kind, "kind"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The cloud channel bound to the home project; none when the row is absent or has none.
// Throws the database error.
std::optional<std::string> channel_id(const db::Pool& pool, const std::string& home_project_id);

// The home project's context refs, oldest first; throws the database error.
std::vector<ProjectContext> list_contexts(const db::Pool& pool, const std::string& home_project_id);

// Refuses a kind other than 'doc', 'folder', 'file' and 'source' as the strict reader refuses an
// unknown variant (a json::ReadError "unknown variant `{}`, expected one of …").
void check_context_kind(std::string_view kind);

// Stores the ref, or gives an existing (home project, project, path) the new kind while it keeps
// its id. The path is cleaned as every project path is, and one that starts with "/" is refused
// rather than read as relative ("invalid path: {}"); 'doc', 'folder'
// and 'file' need one ("path must not be empty: {}") and 'source' takes none ("a source ref
// names a whole project and takes no path: {}"). The project, named by id or folder name, must
// belong to the home project's workspace ("no project with id or folder name {} in this
// workspace"); a ref widens what the home project's agent reads. Another kind fails as
// check_context_kind says, an unknown home project with "home project not found: {}".
ProjectContext add_context(const db::Pool& pool, const std::string& home_project_id,
                           const std::string& project_id, const std::string& rel_path,
                           const std::string& kind);

// The home project's doc, folder and file refs into `project_id` in the cloud form, by path.
std::vector<cloud_channels::ContextRef> local_wiki_refs(const db::Pool& pool,
                                                        const std::string& home_project_id,
                                                        const std::string& project_id);

// Sends the home project's refs into its storage project to its channel, the empty list
// included. An unbound (or unknown) home project sends nothing, and nothing is sent with the
// session of another organisation (cloud_channels::OTHER_ORG). Failures are thrown, never
// retried.
void push_context_refs(const db::Pool& pool, const std::string& home_project_id);

// Brings the refs in line with the channel's list: a non-empty cloud list replaces the storage
// project's doc, folder and file refs in one transaction (a cloud ref with an unusable path or
// kind is skipped with a warning); an empty one is offered the local list. Then dead refs are
// pruned, except the ones the cloud list just supplied, whose files may still be on their way.
void sync_context_refs(const db::Pool& pool, const std::string& home_project_id,
                       const std::string& channel_id);

// Moves the item at `path` of the source project into the home project's folder of its storage
// project and adds it as a ref: a folder as 'folder', a ".md" file as 'doc', anything else as
// 'file'. Nothing is undone when a later step fails.
ProjectContext bring_context(const db::Pool& pool, const std::string& home_project_id,
                             const std::string& source_project_id, const std::string& path);

// Deletes the ref. Answers the referenced project when the ref was its 'source' ref and nothing
// points at that project any more; none otherwise, an unknown id included.
std::optional<std::string> remove_context(const db::Pool& pool, const std::string& context_id);

// Deletes the doc, folder and file refs whose target is gone from disk (or whose project is
// gone). Failures end it with a warning on standard error; it never throws.
void prune_dead_refs(const db::Pool& pool, const std::string& home_project_id);

// What a session start takes from a home project: its pinned context and its cloud channel,
// whose messages may link documents and attachments.
agent::SessionContributor session_contributor();

}  // namespace pelko::home
