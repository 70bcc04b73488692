#include <utility>

#include "cloud/cloud.hpp"
#include "identity/auth.hpp"

namespace pelko::cloud {

namespace {

thread_local OrgOf ACTING_FOR;

// The token, when the thread acts for no organisation or for the token's own.
std::string for_acting_org(std::string token) {
    if (ACTING_FOR && auth::token_org_id(token) != ACTING_FOR()) throw Error(std::string(OTHER_ORG));
    return token;
}

}  // namespace

ActingFor::ActingFor(OrgOf org_of) : previous_(std::exchange(ACTING_FOR, std::move(org_of))) {}

ActingFor::~ActingFor() { ACTING_FOR = std::move(previous_); }

OrgOf acting_for() { return ACTING_FOR; }

// Nothing here keeps a token: every call reads the active-organisation pointer and
// the store afresh, so a sign-in, refresh, switch or logout counts from the next call.
std::string workos_token() {
    auto store = auth::session_store_for(auth::active_org_id());
    std::optional<auth::Session> session = store->load();
    if (!session) throw Error("auth: no session");
    return for_acting_org(session->access_token);
}

std::string refreshed_workos_token() {
    std::string client_id = auth::workos_client_id();
    auto store = auth::session_store_for(auth::active_org_id());
    std::string token;
    try {
        token = auth::refresh_session(client_id, *store).access_token;
    } catch (const std::exception& e) {
        throw prefixed("auth: ", e);
    }
    return for_acting_org(std::move(token));
}

}  // namespace pelko::cloud
