#include "google/commands.hpp"

#include "calendar/calendar.hpp"
#include "core/state.hpp"
#include "email/email.hpp"
#include "email/store.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "util/json.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::google {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("google_connect", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        db::Pool pool = pool_of(call);
        // The answer is the row as the connect left it, before the first sync wrote on it.
        GoogleAccountDto account = connect(pool, organization, false, std::nullopt);
        sync_org(pool, organization);
        calendar::emit_calendar_changed(call.app());
        return Value(account.to_json());
    });
    registry.add("google_list_accounts", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        return json::array_of(list_accounts(pool_of(call), organization));
    });
    // The account is named by its address under "email", a key the guard reads as a person's
    // everywhere else, so these two hold it to the signed-in organisation themselves.
    registry.add("google_disconnect", Mode::Async, [](Call& call) {
        auto email = call.arg<std::string>("email");
        workspace::require_signed_in_account(pool_of(call), email);
        disconnect(pool_of(call), email);
        calendar::emit_calendar_changed(call.app());
        return Value(nullptr);
    });
    registry.add("gmail_enable", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        auto hint = call.opt_arg<std::string>("email");
        db::Pool pool = pool_of(call);
        GoogleAccountDto account = connect(pool, organization, true, hint);
        email::start_enable_seed(call.app(), pool, account.email);
        return Value(account.to_json());
    });
    registry.add("gmail_disable", Mode::Async, [](Call& call) {
        auto email = call.arg<std::string>("email");
        workspace::require_signed_in_account(pool_of(call), email);
        pool_of(call).acquire()->exec("update google_accounts set gmail_enabled = false where email = $1",
                                      {db::param(email)});
        email::emit_email_changed(call.app());
        return Value(nullptr);
    });
    registry.add("google_sync_now", Mode::Async, [](Call& call) {
        auto organization = call.arg<json::Uuid>("organizationId").text;
        sync_org(pool_of(call), organization);
        calendar::emit_calendar_changed(call.app());
        return Value(nullptr);
    });
}

}  // namespace pelko::google
