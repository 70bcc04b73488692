#include "cloud/cloud.hpp"
#include "identity/auth.hpp"

namespace pelko::cloud {

// Nothing here keeps a token: every call reads the active-organisation pointer and
// the store afresh, so a sign-in, refresh, switch or logout counts from the next call.
std::string workos_token() {
    auto store = auth::session_store_for(auth::active_org_id());
    std::optional<auth::Session> session = store->load();
    if (!session) throw Error("auth: no session");
    return session->access_token;
}

std::string refreshed_workos_token() {
    std::string client_id = auth::workos_client_id();
    auto store = auth::session_store_for(auth::active_org_id());
    try {
        return auth::refresh_session(client_id, *store).access_token;
    } catch (const std::exception& e) {
        throw prefixed("auth: ", e);
    }
}

}  // namespace pelko::cloud
