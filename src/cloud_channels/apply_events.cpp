#include <mutex>

#include "cloud_channels/cloud_channels.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "workspace/signed_in.hpp"

// The events of the channel event stream turned into cache writes, front-end events and
// notifications, one at a time in stream order.
namespace pelko::cloud_channels {

namespace {

constexpr std::string_view TARGET = "pelko_lib::cloud_channels";
constexpr const char* NIL_UUID = "00000000-0000-0000-0000-000000000000";

// Registered at start-up, which in a test binary may run before this file's own statics are
// built: kept where its first use builds it.
struct RegisteredHooks {
    std::mutex mutex;
    StreamHooks hooks;
};
RegisteredHooks& registered_hooks() {
    static RegisteredHooks registered;
    return registered;
}

// A message that updates the record of something else (an edit, a live room's or a
// transcript's post) is cached but never announced.
bool is_quiet(const CloudMessage& message) {
    if (message.edited_at) return true;
    return message.metadata && message.metadata->is_object() &&
           (message.metadata->contains("circle") || message.metadata->contains("transcript"));
}

// Whether an id of the frame names a row of another organisation than the stream's (a channel or
// message cached for the other, a local row of the other's workspace): the frame then changes
// nothing. An id no row has is the stream's to add.
bool apart(const db::Pool& pool, const std::string& id) { return workspace::RowWork(pool, id).apart(); }

CacheScope scope_of(const std::string& org_id) {
    return CacheScope{org_id.empty() ? std::nullopt : std::optional(org_id), std::nullopt};
}

void refresh_lists(const db::Pool& pool, const std::string& org_id) {
    try {
        list_project_channels(pool, scope_of(org_id));
    } catch (const std::exception&) {
        // Only a refresh: the membership questions asked next decide.
    }
    try {
        dm::list_dms(pool);
    } catch (const std::exception&) {
    }
}

void apply_message(App& app, const db::Pool& pool, const std::string& org_id, const SseData& event,
                   const std::string& channel) {
    const CloudMessage message = CloudMessage::from_json(event.payload);
    // The message is stored under its own channel id and, when cached already, its own id.
    if (apart(pool, channel) || apart(pool, message.channel_id) || apart(pool, message.id)) return;
    bool project = project_channel_cached(pool, channel);
    bool direct = !project && dm::channel_cached(pool, channel);
    if (!project && !direct) {
        // A channel created since the lists were last read.
        refresh_lists(pool, org_id);
        project = project_channel_cached(pool, channel);
        direct = !project && dm::channel_cached(pool, channel);
    }
    const bool quiet = is_quiet(message);
    if (project) {
        upsert_channel_message(pool, message);
        emit_channels_changed(app);
        if (!quiet) notify_chat_message(app, pool, message, false);
    } else if (direct) {
        dm::upsert_message(pool, org_id, message);
        emit_dm_changed(app);
        if (!quiet) notify_chat_message(app, pool, message, true);
    }
}

void apply_channel(App& app, const db::Pool& pool, const std::string& org_id) {
    try {
        dm::list_dms(pool);
    } catch (const std::exception&) {
    }
    emit_dm_changed(app);
    try {
        list_project_channels(pool, scope_of(org_id));
    } catch (const std::exception&) {
    }
    std::optional<std::string> org;
    try {
        org = auth::session_workos_org_id();
    } catch (const std::exception&) {
    }
    if (org) {
        std::vector<std::string> workspaces;
        bool listed = false;
        try {
            static constexpr std::string_view SQL =
                R"(select w.id from workspaces w join organizations o on o.id = w.organization_id where o.workos_org_id = $1)";
            workspaces = db::first_column_texts(pool.acquire()->exec(SQL, {db::param(*org)}));
            listed = true;
        } catch (const std::exception& e) {
            log::warn(TARGET, "cloud_channels: workspaces lookup failed: {}", e.what());
        }
        if (listed) {
            const auto reconcile = stream_hooks().reconcile_project_channels;
            for (const std::string& workspace : workspaces) {
                try {
                    if (reconcile) reconcile(pool, workspace);
                } catch (const std::exception& e) {
                    log::warn(TARGET, "cloud_channels: project reconcile failed: {}", full_message(e));
                }
            }
        }
    }
    emit_projects_changed(app);
}

// After a reaction or a deletion: the front end of the channel's kind reads again, both when the
// channel is in neither cache.
void emit_by_membership(App& app, const db::Pool& pool, const std::string& channel) {
    if (project_channel_cached(pool, channel)) {
        emit_channels_changed(app);
    } else if (dm::channel_cached(pool, channel)) {
        emit_dm_changed(app);
    } else {
        emit_channels_changed(app);
        emit_dm_changed(app);
    }
}

void apply_reaction(App& app, const db::Pool& pool, const SseData& event, const std::string& channel) {
    const ReactionEvent reaction = ReactionEvent::from_json(event.payload);
    if (apart(pool, channel) || apart(pool, reaction.message_id)) return;
    static constexpr std::string_view ADD =
        R"(insert into message_reactions_cache (message_id, participant_id, emoji) values ($1::uuid, $2, $3)
           on conflict do nothing)";
    static constexpr std::string_view REMOVE =
        R"(delete from message_reactions_cache where message_id = $1::uuid and participant_id = $2 and emoji = $3)";
    pool.acquire()->exec(
        reaction.op == "add" ? ADD : REMOVE,
        {db::param(reaction.message_id), db::param(unicode::replace_nul(reaction.participant_id)),
         db::param(unicode::replace_nul(reaction.emoji))});
    emit_by_membership(app, pool, channel);
}

// Only the messages of the stream's organisation go; an id of another's is left alone.
void apply_delete(App& app, const db::Pool& pool, const SseData& event, const std::string& channel) {
    std::vector<std::string> ids = DeleteEvent::from_json(event.payload).ids;
    std::erase_if(ids, [&](const std::string& id) { return !workspace::RowWork(pool, id).reached(); });
    prune_cached_messages(pool, ids);
    emit_by_membership(app, pool, channel);
}

// The run is the stream's organisation's work on its own thread too.
void start_task_run(App& app, const db::Pool& pool, const cloud::Json& payload) {
    const auto run = stream_hooks().on_task_run_event;
    if (!run) return;
    runtime::spawn([run, &app, pool, payload, org_of = cloud::acting_for()] {
        const cloud::ActingFor acting(org_of);
        run(app, pool, payload);
    });
}

}  // namespace

StreamHooks stream_hooks() {
    RegisteredHooks& registered = registered_hooks();
    std::lock_guard lock(registered.mutex);
    return registered.hooks;
}

void set_stream_hooks(StreamHooks hooks) {
    RegisteredHooks& registered = registered_hooks();
    std::lock_guard lock(registered.mutex);
    registered.hooks = std::move(hooks);
}

void emit_dropping_failure(App& app, const std::string& event, const nlohmann::ordered_json& payload) {
    try {
        app.emit(event, payload);
    } catch (const std::exception&) {
        // The front end reads again on its next event or its next look.
    }
}

void emit_channels_changed(App& app) { emit_dropping_failure(app, "channels://changed"); }
void emit_dm_changed(App& app) { emit_dropping_failure(app, "dm://changed"); }
void emit_projects_changed(App& app) { emit_dropping_failure(app, "home://projects-changed"); }

void apply_event(App& app, const db::Pool& pool, const std::string& org_id, std::string_view data) {
    const SseData event = SseData::from_frame(data);
    if (apply_presence_frame(event)) {
        emit_presence_changed(app);
        return;
    }
    if (apply_circle_frame(event)) {
        emit_circle_changed(app);
        return;
    }
    const std::string channel = event.channel_id.value_or(NIL_UUID);
    // Every row the frame names is reached as the work of the stream's organisation.
    const cloud::ActingFor acting(
        [org = org_id.empty() ? std::nullopt : std::optional<std::string>(org_id)] { return org; });
    if (event.kind == "inbox_state") {
        // Read again in order, since the front end receives the payload exactly as it was sent.
        const auto ordered = nlohmann::ordered_json::parse(data);
        emit_dropping_failure(app, "inbox://state-changed", ordered.at("payload"));
    } else if (event.kind == "turn") {
        emit_channels_changed(app);
    } else if (event.kind == "message") {
        apply_message(app, pool, org_id, event, channel);
    } else if (event.kind == "channel") {
        apply_channel(app, pool, org_id);
    } else if (event.kind == "reaction") {
        apply_reaction(app, pool, event, channel);
    } else if (event.kind == "task_run") {
        start_task_run(app, pool, event.payload);
    } else if (event.kind == "message_delete") {
        apply_delete(app, pool, event, channel);
    }
    if (event.event_seq > 0) set_last_event_seq(pool, org_id, event.event_seq);
}

}  // namespace pelko::cloud_channels
