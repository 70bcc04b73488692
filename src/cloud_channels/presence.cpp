/*
 * Keeps two views in memory, the online users and the active rooms, each fed from two sides: an
 * event frame changes one entry, while load_snapshots replaces the whole view with the cloud's
 * answer. The apply functions answer whether the frame was of their kind and the clear functions
 * whether there was something to clear, leaving the announcement to their caller. A snapshot is
 * dropped when the organisation generation its caller passed is no longer the active one on
 * arrival.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "cloud_channels/cloud_channels.hpp"
#include "identity/auth.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

// Who is online and which live rooms are active: process memory only, each behind its own
// mutex, never held together and never across a wait on the network or the database.
namespace pelko::cloud_channels {

namespace {

constexpr std::string_view TARGET = "pelko_lib::cloud_channels";

std::mutex presence_mutex;
std::set<std::string> PRESENCE;
// Tells "nobody is online" from "not learned yet": until a frame or a snapshot arrives,
// presence_online answers none rather than an empty list.
std::atomic<bool> PRESENCE_KNOWN{false};

std::mutex circles_mutex;
std::map<std::string, CircleActive> CIRCLES;
// Raised under circles_mutex for every applied room frame, so that a snapshot fetched meanwhile
// can tell it was overtaken.
std::atomic<std::uint64_t> CIRCLE_FRAME_GEN{0};

}  // namespace

bool apply_presence_frame(const SseData& event) {
    if (event.kind != "presence") return false;
    const PresenceEvent presence = PresenceEvent::from_json(event.payload);
    {
        std::lock_guard lock(presence_mutex);
        if (presence.online)
            PRESENCE.insert(presence.user_id);
        else
            PRESENCE.erase(presence.user_id);
    }
    PRESENCE_KNOWN = true;
    return true;
}

bool apply_circle_frame(const SseData& event) {
    if (event.kind != "circle") return false;
    CircleFrame frame = CircleFrame::from_json(event.payload);
    std::lock_guard lock(circles_mutex);
    CIRCLE_FRAME_GEN.fetch_add(1);
    if (frame.active) {
        // The room is replaced as a whole, so participants missing from the newer frame disappear;
        // an absent start time is stored as an empty string.
        CIRCLES[frame.channel_id] =
            CircleActive{frame.channel_id, frame.started_at.value_or(""), std::move(frame.participants)};
    } else {
        CIRCLES.erase(frame.channel_id);
    }
    return true;
}

bool clear_presence() {
    const bool was_known = PRESENCE_KNOWN.exchange(false);
    std::lock_guard lock(presence_mutex);
    // A known but empty set still counts as cleared, because readers then go from an empty list to
    // none and have to be told.
    if (!was_known && PRESENCE.empty()) return false;
    PRESENCE.clear();
    return true;
}

bool clear_circles() {
    std::lock_guard lock(circles_mutex);
    if (CIRCLES.empty()) return false;
    CIRCLES.clear();
    return true;
}

std::optional<std::vector<std::string>> presence_online() {
    if (!PRESENCE_KNOWN) return std::nullopt;
    std::lock_guard lock(presence_mutex);
    return std::vector<std::string>(PRESENCE.begin(), PRESENCE.end());
}

std::vector<CircleActive> circles_active() {
    std::lock_guard lock(circles_mutex);
    std::vector<CircleActive> rooms;
    rooms.reserve(CIRCLES.size());
    for (const auto& [id, room] : CIRCLES) rooms.push_back(room);
    return rooms;
}

void emit_presence_changed(App& app) { emit_dropping_failure(app, "presence://changed"); }

void emit_circle_changed(App& app) { emit_dropping_failure(app, "circle://changed"); }

void clear_presence_and_rooms(App& app) {
    if (clear_presence()) emit_presence_changed(app);
    if (clear_circles()) emit_circle_changed(app);
}

void load_snapshots(App& app, std::uint64_t generation) {
    try {
        const auto snapshot = cloud_call<PresenceSnapshot>("GET", "/channels/presence", nullptr);
        if (auth::ACTIVE_ORG_GENERATION.load() == generation) {
            {
                std::lock_guard lock(presence_mutex);
                PRESENCE = std::set<std::string>(snapshot.online.begin(), snapshot.online.end());
            }
            PRESENCE_KNOWN = true;
            emit_presence_changed(app);
        } else {
            log::info(TARGET, "cloud_channels: dropping presence snapshot from a previous org scope");
        }
    } catch (const std::exception& e) {
        // A failed presence request leaves the earlier set standing and does not keep the rooms
        // below from being loaded.
        log::warn(TARGET, "cloud_channels: presence snapshot failed: {}", full_message(e));
    }

    // Read before the request goes out. If it is 7 here and a room frame makes it 8 during the
    // wait, the fetched list may be older than that frame and is dropped.
    const std::uint64_t seen = CIRCLE_FRAME_GEN.load(std::memory_order_acquire);
    std::vector<CircleActive> rooms;
    try {
        rooms = cloud_call<std::vector<CircleActive>>("GET", "/circles/active", nullptr);
    } catch (const std::exception& e) {
        log::warn(TARGET, "cloud_channels: circles snapshot failed: {}", full_message(e));
        return;
    }
    if (auth::ACTIVE_ORG_GENERATION.load() != generation) {
        log::info(TARGET, "cloud_channels: dropping circles snapshot from a previous org scope");
        return;
    }
    {
        std::lock_guard lock(circles_mutex);
        // Compared under the mutex that also covers the raising of the counter, so no frame can
        // slip in between this check and the replacement.
        if (CIRCLE_FRAME_GEN.load(std::memory_order_acquire) != seen) {
            log::info(TARGET, "cloud_channels: circles snapshot outdated by a live frame — kept");
            return;
        }
        CIRCLES.clear();
        for (CircleActive& room : rooms) {
            // Copied out first, since the room that holds the id is moved in the next call.
            std::string id = room.channel_id;
            CIRCLES.insert_or_assign(std::move(id), std::move(room));
        }
    }
    emit_circle_changed(app);
}

}  // namespace pelko::cloud_channels
