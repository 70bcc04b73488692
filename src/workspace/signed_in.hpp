#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"

// Whose rows a caller reaches. The front end acts for the signed-in organisation and an agent
// session for its workspace's, so every row is held to the organisation of the workspace it
// lies in, found from any id the callers name rows by.
namespace pelko::workspace {

struct RowOrganization {
    // The identity provider's id of the organisation; none for a workspace of no organisation and
    // for a cache row of a session scoped to none.
    std::optional<std::string> workos_org_id;
    // What has the id: "workspace", "project", "home project", "channel" (local or cached from
    // the cloud), "message" (likewise), "organization", "thread", "plugin", "tool server",
    // "suggestion", "section", "meeting session", "calendar", "event", "outbox entry" or "mail view".
    std::string kind;
};

// The organisation of the row an id names: for a local row (a workspace, an organisation, a
// project, a home project, a local channel or message, an agent thread, a plugin, a tool server,
// a capability suggestion, a section, a meeting session, a calendar or event) that of the
// workspace it lies in, for a mail outbox entry or saved view that of its Google account, for a row of the
// cloud channels' caches (a project channel, a direct conversation, a message of either) the one it was
// cached for, and for a cloud channel a home project is bound to and the cache no longer has, that of the
// home project's workspace. None when no row has the id.
std::optional<RowOrganization> organization_of(const db::Pool& pool, const std::string& id);
// The same for an id that must name a row (a session's workspace); none fails with
// `not_found` of the id ("workspace not found: {id}" and so on).
RowOrganization existing_organization_of(const db::Pool& pool, const std::string& id,
                                         std::string (*not_found)(std::string_view));

// What the cloud client's check of every request asks (cloud::set_id_owners): the organisation of
// each id a row has, as organization_of finds it, and the not-found text of its kind.
std::map<std::string, cloud::IdOwner> id_owners(const db::Pool& pool, const std::vector<std::string>& ids);

// What cloud::ActingFor asks for the work of a row: the organisation of the row `id` names (an
// agent session's thread or workspace), read again at each call; an id no row has fails with
// `not_found` of the id.
std::function<std::optional<std::string>()> organization_of_row(db::Pool pool, std::string id,
                                                                std::string (*not_found)(std::string_view));

// The front end acts for the signed-in organisation: the id of a row of another
// organisation's workspace fails with the not-found text of what has the id ("workspace not
// found: {id}", "agent thread {id} not found" and so on), as an unknown id would (a workspace
// of no organisation is reached only by a session scoped to none, and an unreadable session
// reaches none). Signed out, every row is reached. An unknown id passes, for the command's own
// lookup to answer as it always has.
void require_signed_in(const db::Pool& pool, const std::string& id);

// The same for a Google account named by its address: one connected for another organisation
// than the signed-in one fails with "Google account not connected: {email}", as the mail
// commands word an account the machine has no row of; an unknown address passes.
void require_signed_in_account(const db::Pool& pool, const std::string& email);

// The ids of one call name rows of one organisation: an id whose row is of another organisation
// than the first known id's fails with the not-found text of what has it, signed in or not.
// Unknown ids pass.
void require_one_organization(const db::Pool& pool, const std::vector<std::string>& ids);

// The guard of every IPC call: require_signed_in for each argument whose name says it holds
// the id of a row (a workspace, organisation, project, home project, app owner, channel,
// message, inbox item, agent thread, plugin, tool server, section, meeting session, calendar event, mail
// outbox entry or saved view, or the generic "id", and an event's calendar inside its "input" or
// "patch"), a text or a list of texts, then require_one_organization over all of them, and
// require_signed_in_account for the Google account of the mail commands' "accountEmail". Any
// other value is left to the command's own reader, and a call of an application without the
// main pool passes.
void require_signed_in_arguments(const ipc::Call& call);

// The one way work that runs without a command (sync and its scheduler with the blob heal, task
// runs, heartbeat rounds, the cloud events stream with its notifications, cloud channel turns
// with their channel's mirror) reaches a row, so that it works on the rows of one organisation,
// with that organisation's credentials, or does nothing. (The Google and Gmail pulls take each
// account with its own credentials and rows, the organisation's it was connected for.) The row the id
// names is resolved with its organisation as the guard resolves it (organization_of); it is
// reached when the signed-in session may reach it (require_signed_in's rule: signed out, every
// row) and, while the calling thread acts for an organisation (cloud::ActingFor: an agent
// session's, the events stream's), when it is that organisation's. While a reached RowWork lives
// the thread acts for the row's organisation, so every cloud token the work reads is that
// organisation's session's or fails with cloud::OTHER_ORG, a switch of organisation meanwhile
// included. A lookup that fails counts as a row of another organisation.
class RowWork {
public:
    RowWork(const db::Pool& pool, const std::string& id);
    RowWork(const RowWork&) = delete;
    RowWork& operator=(const RowWork&) = delete;

    // A row has the id and the work may act on it.
    bool reached() const { return acting_.has_value(); }
    // No row has the id.
    bool absent() const { return !row_ && !failed_; }
    // A row has the id and it is another organisation's than the work's (or it could not be read).
    bool apart() const { return !reached() && !absent(); }
    // The row's organisation and kind; only for a reached row.
    const RowOrganization& organization() const { return *row_; }

private:
    std::optional<RowOrganization> row_;
    bool failed_ = false;
    std::optional<cloud::ActingFor> acting_;
};

// For an id that work sends elsewhere (a task's body to the cloud): when RowWork finds it apart,
// cloud::OTHER_ORG if the thread acts for the row's own organisation (only its session is
// missing), else the not-found text of what has the id, as require_signed_in words it; an
// unknown id passes.
void require_reached(const db::Pool& pool, const std::string& id);

}  // namespace pelko::workspace
