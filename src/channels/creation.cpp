#include <filesystem>
#include <string_view>
#include <system_error>

#include "agent/manager.hpp"
#include "channels/channels.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {
namespace {

constexpr const char* CHANNEL_GREETING =
    "Channel ready. Write a message, or mention the project agent with `@` to put it to work.";
constexpr const char* DM_GREETING =
    "This is your private DM with the project agent. It still reads the channel on demand.";

void add_participant(db::Connection& transaction, const std::string& channel_id, const char* type,
                     const std::string& participant_id) {
    static constexpr std::string_view SQL =
        R"(insert into channel_participants (channel_id, participant_type, participant_id) values ($1, $2, $3) on conflict do nothing)";
    transaction.exec(SQL, {db::param(channel_id), db::param(type), db::param(participant_id)});
}

// The agent's first message, born final, as the first number of the new channel. Gives the
// channel's row as the greeting left it: the row the insert returned still had seq 0.
Channel greeted(db::Connection& transaction, const std::string& channel_id, const char* greeting) {
    static constexpr std::string_view SQL =
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, content, state, client_msg_id) values ($1, $2, 'agent', $3, $4, 'done', $5))";
    static constexpr std::string_view STORED = R"(select * from channels where id = $1)";
    const std::int64_t seq = next_seq(transaction, channel_id);
    transaction.exec(SQL, {db::param(channel_id), db::param(seq), db::param(AGENT_AUTHOR),
                           db::param(greeting), db::param(uuid::random_v4())});
    return Channel::from_row(transaction.exec(STORED, {db::param(channel_id)}), 0);
}

// The organisation of the home project's workspace, "" for a workspace of none. The direct
// conversation is keyed by it, so an account's turns never run in another organisation's
// storage project.
std::string organisation_of(db::Connection& connection, const std::string& home_project_id) {
    static constexpr std::string_view SQL =
        R"(select coalesce(w.organization_id::text, '') from home_projects hp join workspaces w on w.id = hp.workspace_id where hp.id = $1)";
    db::Result result = connection.exec(SQL, {db::param(home_project_id)});
    if (result.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    return result.text(0, 0);
}

// The file's text; a missing file is an empty one. Any other failure, and bytes that are not
// UTF-8, throw: such a file must not be replaced by a text that lost its content.
std::string read_context(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return std::string();
    if (error) throw Error("read " + path.string(), {error.message()}, Error::Origin::Io);
    std::string text = atomic_file::read_contents(path);
    if (!unicode::is_valid_utf8(text)) throw Error(path.string() + " is not UTF-8 text");
    return text;
}

}  // namespace

Channel ensure_channel(const db::Pool& pool, const std::string& home_project_id) {
    static constexpr std::string_view LOCK_HOME = R"(select 1 from home_projects where id = $1 for update)";
    static constexpr std::string_view FIND =
        R"(select * from channels where home_project_id = $1 and type = 'channel' and archived_at is null order by created_at limit 1)";
    static constexpr std::string_view CREATE =
        R"(insert into channels (home_project_id) values ($1) returning *)";
    Channel channel;
    {
        db::Lease connection = pool.acquire();
        channel = db::transaction(*connection, [&](db::Connection& transaction) {
            // Nothing makes a home project's channel unique, so a second first ensure waits here
            // for the first to commit and then finds its channel.
            if (transaction.exec(LOCK_HOME, {db::param(home_project_id)}).rows() == 0)
                throw Error(workspace::home_project_not_found(home_project_id), Error::Origin::Database);
            db::Result found = transaction.exec(FIND, {db::param(home_project_id)});
            if (found.rows() > 0) return Channel::from_row(found, 0);
            Channel created = Channel::from_row(transaction.exec(CREATE, {db::param(home_project_id)}), 0);
            add_participant(transaction, created.id, "agent", AGENT_AUTHOR);
            return greeted(transaction, created.id, CHANNEL_GREETING);
        });
    }
    if (!unicode::trim_white_space(channel.system_prompt).empty()) {
        try {
            migrate_persona_to_context(pool, channel);
        } catch (const std::exception& e) {
            // The persona stays in the row unless it was cleared, so the next ensure tries again.
            log::to_stderr("pelko: persona\u2192AGENTS.md migration failed: " + full_message(e));
        }
    }
    return channel;
}

Channel ensure_dm(const db::Pool& pool, const std::string& home_project_id, const std::string& durable_id) {
    static constexpr std::string_view FIND = R"(select * from channels where dm_key = $1)";
    // A first call of the same person at the same moment that stored the key first wins; this
    // one then answers its row.
    static constexpr std::string_view CREATE =
        R"(insert into channels (home_project_id, type, dm_key, title) values ($1, 'dm', $2, 'Direct message') on conflict (dm_key) where dm_key is not null do nothing returning *)";
    db::Lease connection = pool.acquire();
    const std::string key =
        dm_key({durable_id, AGENT_AUTHOR, "org:" + organisation_of(*connection, home_project_id)});
    std::optional<Channel> channel =
        db::transaction(*connection, [&](db::Connection& transaction) -> std::optional<Channel> {
            db::Result found = transaction.exec(FIND, {db::param(key)});
            if (found.rows() > 0) return Channel::from_row(found, 0);
            db::Result inserted = transaction.exec(CREATE, {db::param(home_project_id), db::param(key)});
            if (inserted.rows() == 0) return std::nullopt;
            Channel created = Channel::from_row(inserted, 0);
            add_participant(transaction, created.id, "agent", AGENT_AUTHOR);
            add_participant(transaction, created.id, "human", durable_id);
            return greeted(transaction, created.id, DM_GREETING);
        });
    if (channel) return *channel;
    db::Result stored = connection->exec(FIND, {db::param(key)});
    // Only a deletion of the home project, which takes its channels along, leaves the key
    // that won the insert without its row.
    if (stored.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    return Channel::from_row(stored, 0);
}

void migrate_persona_to_context(const db::Pool& pool, const Channel& channel) {
    const std::string_view persona = unicode::trim_white_space(channel.system_prompt);
    if (persona.empty()) return;
    const std::filesystem::path path = agent::project_agents_md_path(pool, channel.home_project_id);
    if (std::optional<std::string> merged = merge_persona_into_context(read_context(path), persona)) {
        std::filesystem::create_directories(path.parent_path());
        atomic_file::replace_contents(path, *merged);
    }
    set_system_prompt(pool, channel.id, "");
}

void set_system_prompt(const db::Pool& pool, const std::string& channel_id, const std::string& prompt) {
    static constexpr std::string_view SQL =
        R"(update channels set system_prompt = $2, updated_at = now() where id = $1)";
    pool.acquire()->exec(SQL, {db::param(channel_id), db::param(prompt)});
}

}  // namespace pelko::channels
