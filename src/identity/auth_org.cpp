// The organisation switch, logout and the small readers of the active session behind
// the IPC commands, and the account's organisations at the cloud.

#include "core/opener.hpp"
#include "identity/auth.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace pelko::auth {
namespace {

constexpr std::string_view TARGET = "pelko_lib::auth";

// Registered once at start-up, before any other thread runs, and only read afterwards.
OrgDirectory& org_directory() {
    static OrgDirectory directory;
    return directory;
}

// Removes the active-organisation pointer and raises the generation, so that work begun for
// the organisation drops its results.
void forget_active_org() {
    log::best_effort(TARGET, "forget the active organization",
                     [&] { std::filesystem::remove(active_org_pointer_path()); });
    ACTIVE_ORG_GENERATION.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void set_org_directory(OrgDirectory directory) { org_directory() = std::move(directory); }

std::vector<std::string> ensure_org_of_one(const std::string& name, const std::string& email) {
    if (!org_directory().ensure_org_of_one) return {};
    return org_directory().ensure_org_of_one(name, email);
}

std::optional<std::string> active_org_name() {
    if (!org_directory().active_org_name) return std::nullopt;
    return org_directory().active_org_name();
}

void switch_organization(const std::string& workos_org_id) {
    // An id that could not name a store is refused like a missing one.
    const std::string requested = text::trimmed(workos_org_id);
    if (requested.empty() || !valid_org_id(requested)) throw Error("organization id is required");

    if (session_workos_org_id() == requested) {
        set_active_org_id(requested);
        return;
    }

    auto requested_store = session_store_for(requested);
    if (requested_store->load()) {
        try {
            exchange_refresh_token(workos_client_id(), *requested_store);
            set_active_org_id(requested);
            return;
        } catch (const RefreshError&) {
            // The organisation's own session could not be refreshed: scope the active one.
        }
    }

    const std::optional<std::string> previous = active_org_id();
    std::optional<Session> active = session_store_for(previous)->load();
    if (!active) throw Error("no active session");

    authenticate_with_organization(workos_client_id(), active->refresh_token, requested, *requested_store);
    if (previous != requested) {
        log::best_effort(TARGET, "clear the session of the previous organization",
                         [&] { session_store_for(previous)->clear(); });
    }
    set_active_org_id(requested);
}

void logout() {
    auto active = session_store();
    auto unscoped = session_store_for(std::nullopt);

    std::optional<std::string> url;
    log::best_effort(TARGET, "read the session to end", [&] {
        if (auto session = active->load()) {
            if (auto sid = token_session_id(session->access_token)) url = logout_url(*sid);
        }
    });

    active->clear();
    log::best_effort(TARGET, "clear the unscoped session", [&] { unscoped->clear(); });
    forget_active_org();

    if (url) {
        log::best_effort(TARGET, "open the logout page", [&] { opener::current().open_url(*url); });
    }
}

void forget_earlier_session() {
    const std::optional<std::string> earlier = active_org_id();
    if (!earlier) return;
    log::best_effort(TARGET, "clear the session of the earlier sign-in",
                     [&] { session_store_for(earlier)->clear(); });
    forget_active_org();
}

std::string circle_ws_token(bool refresh) {
    auto store = session_store();
    if (!refresh) {
        std::optional<Session> session;
        try {
            session = store->load();
        } catch (const std::exception& e) {
            throw prefixed("auth: ", e);
        }
        if (!session) throw Error("auth: no session");
        return session->access_token;
    }
    const std::string client_id = workos_client_id();
    try {
        return refresh_session(client_id, *store).access_token;
    } catch (const std::exception& e) {
        throw prefixed("auth: ", e);
    }
}

std::optional<WorkosUser> current_session() {
    auto session = session_store()->load();
    if (!session) return std::nullopt;
    return session->user;
}

}  // namespace pelko::auth
