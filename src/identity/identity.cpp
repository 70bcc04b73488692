#include "identity/identity.hpp"

#include <cstdio>

#include "core/config.hpp"
#include "core/record_row.hpp"
#include "identity/auth.hpp"
#include "util/log.hpp"

namespace pelko::identity {
namespace {

constexpr std::string_view TARGET = "pelko_lib::identity";

std::optional<User> first_user(const db::Result& result) {
    if (result.rows() == 0) return std::nullopt;
    return record::read_row<User>(result, 0);
}

// Registered once at start-up, before any other thread runs, and only read afterwards.
OrganizationMirror& organization_mirror() {
    static OrganizationMirror mirror;
    return mirror;
}

}  // namespace

void set_organization_mirror(OrganizationMirror mirror) { organization_mirror() = std::move(mirror); }

std::string User::durable_id() const { return workos_user_id ? *workos_user_id : id; }

std::optional<User> ensure_local_identity_in(const db::Pool& pool) {
    // The account's row when its e-mail address changed at the identity provider: it
    // follows the account, where the upsert on the address would collide with the
    // row's own workos_user_id.
    static constexpr std::string_view FOLLOW_ADDRESS =
        R"(update users set name = $2, email = $3 where workos_user_id = $1 and email is distinct from $3 returning id, workos_user_id, name, email)";
    static constexpr std::string_view UPSERT =
        R"(insert into users (workos_user_id, name, email) values ($1, $2, $3) on conflict (email) do update set workos_user_id = excluded.workos_user_id, name = excluded.name returning id, workos_user_id, name, email)";

    std::optional<auth::Session> session = auth::session_store()->load();
    if (!session) return std::nullopt;
    const auth::WorkosUser& account = session->user;
    const std::string name = auth::display_name(account);

    User user;
    {
        db::Lease connection = pool.acquire();
        const std::vector<db::Param> params = {db::param(account.id), db::param(name),
                                               db::param(account.email)};
        const auto mirror = [&] {
            auto moved = first_user(connection->exec(FOLLOW_ADDRESS, params));
            return moved ? *moved : record::read_row<User>(connection->exec(UPSERT, params), 0);
        };
        try {
            user = mirror();
        } catch (const Error& e) {
            // Two first mirrors at once: the upsert arbitrates on the address only, so the one
            // that loses the race can still trip over the account's id. The row exists by now,
            // and a second pass updates it.
            if (e.origin() != Error::Origin::Database) throw;
            user = mirror();
        }
    }

    // The claim only names the organisation to mirror; it decides no access.
    std::optional<std::string> org_id = auth::checked_org_id(auth::token_org_id(session->access_token));
    const OrganizationMirror& mirror = organization_mirror();
    if (!org_id || !mirror) return user;

    std::string org_name = *org_id;
    log::best_effort(TARGET, "read the organization's name", [&] {
        if (auto known = auth::active_org_name()) org_name = *known;
    });
    try {
        mirror(pool, *org_id, org_name);
    } catch (const std::exception& e) {
        log::to_stderr("warning: could not mirror the organization locally: " + full_message(e));
    }
    return user;
}

namespace {

enum class Mirror { No, Yes };

std::optional<User> current_user_in(const db::Pool& pool, Mirror mirror) {
    static constexpr std::string_view BY_ACCOUNT =
        R"(select id, workos_user_id, name, email from users where workos_user_id = $1 limit 1)";
    static constexpr std::string_view OLDEST =
        R"(select id, workos_user_id, name, email from users order by created_at asc limit 1)";

    std::optional<std::string> account = auth::active_workos_user_id();
    if (account) {
        std::optional<User> user;
        {
            db::Lease connection = pool.acquire();
            user = first_user(connection->exec(BY_ACCOUNT, {db::param(*account)}));
        }
        if (user) return user;
        // Signed in moments ago: the account's row may not exist yet, and an older local-only
        // row must not stand in for it as the author.
        if (mirror == Mirror::Yes) {
            if (auto mirrored = ensure_local_identity_in(pool)) return mirrored;
        }
    }
    db::Lease connection = pool.acquire();
    return first_user(connection->exec(OLDEST));
}

}  // namespace

std::optional<User> current_user(const db::Pool& pool) { return current_user_in(pool, Mirror::No); }

std::optional<User> ensure_current_user(const db::Pool& pool) { return current_user_in(pool, Mirror::Yes); }

void boot_sync_identity() {
    std::unique_ptr<auth::SessionStore> store;
    std::optional<auth::Session> session;
    try {
        store = auth::session_store();
        session = store->load();
    } catch (const std::exception&) {
        return;
    }
    if (!session) return;

    try {
        auth::sync_with_cloud(config::cloud_base_url(), *session);
        return;
    } catch (const std::exception&) {
        // The stored token may have expired: the sync is tried once more below with a
        // refreshed session, and only that attempt's failure is reported.
    }

    auth::Session refreshed;
    try {
        refreshed = auth::refresh_session(auth::workos_client_id(), *store);
    } catch (const std::exception&) {
        return;
    }
    try {
        auth::sync_with_cloud(config::cloud_base_url(), refreshed);
    } catch (const std::exception& e) {
        log::to_stderr(std::string("warning: boot identity sync failed: ") + e.what());
    }
}

User get_or_create_identity(const db::Pool& pool, const std::string& name, const std::string& email) {
    static constexpr std::string_view BY_EMAIL =
        R"(select id, workos_user_id, name, email from users where email = $1 limit 1)";
    static constexpr std::string_view CREATE =
        R"(insert into users (name, email) values ($1, $2) returning id, workos_user_id, name, email)";

    db::Lease connection = pool.acquire();
    if (auto existing = first_user(connection->exec(BY_EMAIL, {db::param(email)}))) return *existing;
    return record::read_row<User>(connection->exec(CREATE, {db::param(name), db::param(email)}), 0);
}

}  // namespace pelko::identity
