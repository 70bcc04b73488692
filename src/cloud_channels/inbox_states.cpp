/*
 * Carries inbox states, mentions, thread reads and message search to the cloud and turns the
 * answers into records. Nearly all of it is one request per call with nothing kept locally. The
 * exception is reading a thread: the cloud's answer may say how many mentions that consumed, and
 * the cached count of the channel is then lowered and the front end told.
 */
#include "cloud_channels/inbox_states.hpp"

#include <limits>

#include "util/error.hpp"
#include "util/percent.hpp"
#include "util/uuid.hpp"

namespace pelko::cloud_channels {

namespace {

// The cloud's count of mentions a read consumed, when it is a positive integer; a count beyond
// the signed 64-bit range counts as none.
std::optional<std::int64_t> consumed_mentions(const cloud::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("consumedMentions");
    if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
    std::int64_t count = 0;
    // The JSON library holds a parsed non-negative integer as unsigned, so 3 takes this branch and
    // -3 the other. A value too large for the signed type leaves count at 0, which the check below
    // turns into none, as it does for -3.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            count = static_cast<std::int64_t>(value);
    } else {
        count = found->get<std::int64_t>();
    }
    if (count <= 0) return std::nullopt;
    return count;
}

// Gives the channel id only when it is a string that parses as a UUID, so a missing or malformed
// one ends the caller's work before its update.
std::optional<std::string> answered_channel(const cloud::Json& answer) {
    const auto found = answer.find("channelId");
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return uuid::parse(found->get_ref<const std::string&>());
}

// An empty reference (or one of blanks) names no item: the cloud would keep a state for it all
// the same, and a clear of one would send a path whose last segment is empty.
void refuse_empty_ref(const std::string& item_ref) {
    if (item_ref.find_first_not_of(" \t\r\n") == std::string::npos) throw Error("item ref must not be empty");
}

std::string thread_path(const std::string& root_message_id, std::string_view action) {
    return "/channels/threads/" + cloud::encode_path_segment(root_message_id) + "/" + std::string(action);
}

}  // namespace

// Makes one path segment of a text. Texts of dots alone are handled first, because form encoding
// leaves dots as they are and "." or ".." would be taken as a step within the path. For the rest,
// "a b+c" is form-encoded to "a+b%2Bc" and leaves as "a%20b%2Bc".
std::string inbox_path_segment(std::string_view text) {
    if (percent::dots_only(text)) return percent::encoded_dots(text);
    std::string out;
    // A plus sign of the text is "%2B" by now, so every "+" left stands for a space.
    for (const char c : percent::form_encode(text)) {
        if (c == '+') {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<InboxItemState> inbox_state_list() {
    return cloud_call<std::vector<InboxItemState>>("GET", "/channels/inbox-state", nullptr);
}

InboxItemState inbox_state_set(const std::string& item_type, const std::string& item_ref,
                               const std::string& state, const std::optional<std::string>& snooze_until,
                               const std::optional<std::string>& snippet) {
    refuse_empty_ref(item_ref);
    // Absent texts are sent as explicit nulls, so the body has the same five keys on each call.
    const auto or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    const nlohmann::ordered_json body = {{"itemType", item_type},
                                         {"itemRef", item_ref},
                                         {"state", state},
                                         {"snoozeUntil", or_null(snooze_until)},
                                         {"snippet", or_null(snippet)}};
    const cloud::JsonBody request(body);
    return cloud_call<InboxItemState>("PUT", "/channels/inbox-state", &request);
}

void inbox_state_clear(const std::string& item_type, const std::string& item_ref) {
    refuse_empty_ref(item_ref);
    // Both parts are encoded separately, so a slash inside a reference becomes "%2F" and does not
    // split it into two segments.
    cloud_call("DELETE",
               "/channels/inbox-state/" + inbox_path_segment(item_type) + "/" + inbox_path_segment(item_ref),
               nullptr);
}

std::vector<MentionLogItem> mention_log(std::optional<std::int64_t> before,
                                        std::optional<std::int64_t> limit) {
    // With neither argument the path ends in "limit=50"; with before 120 and limit 20 it ends in
    // "limit=20&before=120".
    std::string path = "/channels/mentions?limit=" + std::to_string(limit.value_or(50));
    if (before) path += "&before=" + std::to_string(*before);
    return cloud_call<std::vector<MentionLogItem>>("GET", path, nullptr);
}

std::vector<ThreadSummary> followed_threads() {
    return cloud_call<std::vector<ThreadSummary>>("GET", "/channels/threads", nullptr);
}

// The cloud hears of the read first, and an exception there leaves the cache untouched. The cache
// changes only if the answer holds both a positive count and a usable channel id; otherwise the
// read still stands at the cloud and no event is sent.
void thread_read(App& app, const db::Pool& pool, const std::string& root_message_id,
                 std::int64_t last_read_seq) {
    const cloud::JsonBody body(nlohmann::json{{"lastReadSeq", last_read_seq}});
    const cloud::Json answer = cloud_call("POST", thread_path(root_message_id, "read"), &body);
    const std::optional<std::int64_t> consumed = consumed_mentions(answer);
    if (!consumed) return;
    const std::optional<std::string> channel_id = answered_channel(answer);
    if (!channel_id) return;
    // The cached count can lag behind the cloud's, so it is held at zero: 2 cached mentions less 5
    // consumed gives 0, not -3. A channel that is not cached matches no row.
    pool.acquire()->exec(R"(update channel_cache set mentions = greatest(0, mentions - $2) where id = $1)",
                         {db::param(*channel_id), db::param(*consumed)});
    // Comes after the update, so a listener that reads the cache again finds the lowered count.
    emit_channels_changed(app);
}

void thread_follow(const std::string& root_message_id, const std::string& policy) {
    const cloud::JsonBody body(nlohmann::json{{"policy", policy}});
    cloud_call("PUT", thread_path(root_message_id, "follow"), &body);
}

std::vector<MessageSearchHit> search_messages(const std::string& query, std::int64_t limit) {
    // Form encoding suits a query string, where "+" stands for a space: "a b" goes out as "q=a+b".
    // An "&" in the text is encoded too, so it cannot start another parameter.
    return cloud_call<std::vector<MessageSearchHit>>(
        "GET", "/channels/search?q=" + percent::form_encode(query) + "&limit=" + std::to_string(limit),
        nullptr);
}

}  // namespace pelko::cloud_channels
