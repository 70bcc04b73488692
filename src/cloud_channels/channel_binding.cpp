/*
 * Moves a cloud channel onto one home project with up to three ordered updates on one connection:
 * release it from a mismatched holder, bind it, then adopt the channel's identity.
 */
#include "cloud_channels/cloud_channels.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::cloud_channels {

namespace {

// The binding is a column of the home registry's rows, so its warning is recorded under the
// home module's target.
constexpr std::string_view TARGET = "pelko_lib::home";

}  // namespace

void bind_channel(const db::Pool& pool, const std::string& home_project_id, const std::string& channel_id,
                  const std::optional<std::string>& channel_project_uid) {
    // "is distinct from" counts null as a difference, so a holder without a project_uid is
    // released too. A holder whose uid equals $3 keeps the channel, and the bind then fails on the
    // unique index.
    static constexpr std::string_view RELEASE =
        R"(update home_projects set channel_id = null where channel_id = $2 and id <> $1 and project_uid is distinct from $3 returning id, name)";
    static constexpr std::string_view BIND =
        R"(update home_projects set channel_id = $2 where id = $1 and channel_id is distinct from $2)";
    // The "not exists" guard keeps a uid with the home project that already has it; the update
    // then changes no row and raises no error.
    static constexpr std::string_view ADOPT =
        R"(update home_projects set project_uid = $2 where id = $1 and project_uid is distinct from $2 and not exists (select 1 from home_projects o where o.project_uid = $2 and o.id <> $1))";
    std::optional<std::string> uid;
    if (channel_project_uid) {
        std::string trimmed(unicode::trim_white_space(*channel_project_uid));
        // A blank uid such as "  " trims to nothing and counts as absent, so only the bind runs.
        if (!trimmed.empty()) uid = std::move(trimmed);
    }
    db::Lease connection = pool.acquire();
    if (uid) {
        db::Result released =
            connection->exec(RELEASE, {db::param(home_project_id), db::param(channel_id), db::param(*uid)});
        if (released.rows() > 0) {
            log::warn(TARGET,
                      "home: released channel {} from project {} ({}) — its identity does not match the "
                      "channel's ({}); it re-heals via its own uid",
                      channel_id, json::debug_quote(released.text(0, 1)), released.text(0, 0), *uid);
        }
    }
    // Runs after the release, since the unique index would refuse the channel while another row
    // still holds it.
    connection->exec(BIND, {db::param(home_project_id), db::param(channel_id)});
    if (!uid) return;
    try {
        connection->exec(ADOPT, {db::param(home_project_id), db::param(*uid)});
    } catch (const std::exception&) {
        // The home project keeps its own identity; the channel stays bound all the same.
    }
}

}  // namespace pelko::cloud_channels
