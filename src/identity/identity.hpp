#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "util/record.hpp"

// The people who write on this machine, in the table `users`: one row mirrors the
// signed-in account, rows made before sign-in are local-only. The current user's row is
// the author of everything written here.
namespace pelko::identity {

struct User {
    std::string id;  // UUID, hyphenated lower case
    std::optional<std::string> workos_user_id;
    std::string name;
    std::string email;

    // The id of the person that is the same on every machine: the identity provider's
    // user id when the row has one, else the row's id.
    std::string durable_id() const;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &User::id, "id"),
        record::field("workos_user_id", &User::workos_user_id, "workos_user_id"),
        record::field("name", &User::name, "name"),
        record::field("email", &User::email, "email"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The row of the active session's account, else the oldest row; none on an empty table.
std::optional<User> current_user(const db::Pool& pool);

// Mirrors the active session's account into `users` (linking a local-only row with the
// same e-mail address, and following an e-mail address changed at the identity
// provider) and its organisation through the organisation mirror. None without a session.
std::optional<User> ensure_local_identity_in(const db::Pool& pool);

// Where ensure_local_identity_in records the session's organisation under its name at the
// cloud (its id when the cloud names none). The workspace registry keeps the organisations'
// rows and sits above this module, so it registers its writer at start-up; unregistered, the
// organisation is not mirrored.
using OrganizationMirror =
    std::function<void(const db::Pool& pool, const std::string& workos_org_id, const std::string& name)>;
void set_organization_mirror(OrganizationMirror mirror);

// The author of what is written here: the signed-in account's row, mirrored first with
// ensure_local_identity_in when the account has none yet; signed out, the oldest row. None
// only when signed out with an empty table.
std::optional<User> ensure_current_user(const db::Pool& pool);

// Tells the cloud service the signed-in account's name and e-mail at start, refreshing
// the session once when that fails. Failures are only logged.
void boot_sync_identity();

// The row with this e-mail address, else a new local-only row.
User get_or_create_identity(const db::Pool& pool, const std::string& name, const std::string& email);

}  // namespace pelko::identity
