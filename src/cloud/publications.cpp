/*
 * Publishes project pages through the cloud service, and lets an agent refresh a page that is
 * already published. The plain calls build a path from a checked project id and make one cloud
 * call. The refresh is a round trip: agent_update registers a channel under a new request id,
 * emits an event to the window and blocks, and agent_result, called from elsewhere with the same
 * id, hands the outcome to that channel. The map of pending channels is the state the two share.
 */
#include "cloud/publications.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "cloud/cloud.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace pelko::publications {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The project id is the first segment of every publication path: it is read as a UUID
// and written in its canonical form, so no id can reach another path of the service.
std::string project_segment(const std::string& project_id) {
    // Gathers the digits in lower case without hyphens. A bad character just ends the loop, and
    // the short result is caught by the length test below: a wrong character at index 10 of a
    // hyphenated id leaves 9 digits.
    std::string hex;
    std::string_view text = project_id;
    bool hyphenated = text.size() == 36;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') break;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) break;
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Both lengths are needed. 32 digits followed by a stray "!" would still collect 32, and only
    // the test on the text's own size refuses that.
    if (hex.size() != 32 || (text.size() != 32 && !hyphenated)) {
        throw Error("invalid project id " + json::debug_quote(project_id) + ": expected a UUID");
    }
    std::string canonical = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                            hex.substr(16, 4) + "-" + hex.substr(20);
    return cloud::encode_path_segment(canonical);
}

std::string random_uuid() {
    try {
        return uuid::random_v4();
    } catch (const Error& e) {
        throw Error("could not make a request id", {e.message()});
    }
}

// A one-shot channel carrying one outcome from the window's answer to the waiting
// refresh. Dropping the sender without sending closes it.
struct Channel {
    // Guards both the outcome and the closed flag, which the waiting side reads together.
    std::mutex mutex;
    std::condition_variable condition;
    std::optional<AgentComposeOutcome> outcome;
    bool closed = false;

    void send(AgentComposeOutcome value) {
        {
            std::lock_guard lock(mutex);
            // The first outcome wins; a later one, or one sent after closing, is dropped.
            if (closed || outcome) return;
            outcome = std::move(value);
        }
        condition.notify_all();
    }
    // Wakes the waiter without an answer. An outcome already stored stays and is still used.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        condition.notify_all();
    }
};

namespace pending_agent_updates {

// Guards the map alone. It is never held together with a channel's own mutex: channels are closed,
// sent to and waited on after it is released.
std::mutex mutex;
std::map<std::string, std::shared_ptr<Channel>> PENDING;

// Should the id already be waiting, the newer channel takes its place and the older waiter is
// woken as cancelled instead of being left to time out.
void insert(const std::string& request_id, std::shared_ptr<Channel> channel) {
    std::shared_ptr<Channel> replaced;
    {
        std::lock_guard lock(mutex);
        // The channel is passed as a copy, so it is still whole for the assignment below when the
        // key was already there.
        auto [it, inserted] = PENDING.try_emplace(request_id, channel);
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(channel);
        }
    }
    if (replaced) replaced->close();
}

// Looking up and erasing under one lock means an id can be answered once; a second answer finds
// nothing.
std::shared_ptr<Channel> take(const std::string& request_id) {
    std::lock_guard lock(mutex);
    auto it = PENDING.find(request_id);
    if (it == PENDING.end()) return nullptr;
    auto channel = std::move(it->second);
    PENDING.erase(it);
    return channel;
}

// Removes the entry only while it is still this refresh's own.
void remove(const std::string& request_id, const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mutex);
    auto it = PENDING.find(request_id);
    if (it != PENDING.end() && it->second == channel) PENDING.erase(it);
}

}  // namespace pending_agent_updates

}  // namespace

Publication publish(const std::string& project_id, const std::string& kind, const std::string& source_path,
                    const std::string& html) {
    // Checked before any network work; a page of exactly the limit is still accepted.
    if (html.size() > MAX_PAGE_BYTES) throw Error("this page is over 25 MB and cannot be published");
    std::string path = "/publications/" + project_segment(project_id);
    // The header values go unencoded; the HTTP client refuses line breaks and NUL in them.
    std::vector<http_client::Header> headers{{"x-publication-kind", kind, false},
                                             {"x-publication-path", source_path, false}};
    return cloud::call_binary_with_headers<Publication>("PUT", path, "application/octet-stream", html,
                                                        headers);
}

std::optional<Publication> status(const std::string& project_id, const std::string& kind,
                                  const std::string& source_path) {
    std::string path = "/publications/" + project_segment(project_id) +
                       "?kind=" + cloud::encode_query_value(kind) +
                       "&path=" + cloud::encode_query_value(source_path);
    return cloud::call_json<StatusResponse>("GET", path).publication;
}

std::vector<PublishedPage> pages(const std::string& project_id) {
    std::string path = "/publications/" + project_segment(project_id) + "/pages";
    return cloud::call_json<PagesResponse>("GET", path).publications;
}

// The publication id goes through encode_path_segment, which throws on an empty or dots-only id,
// so the path cannot shrink to the project's own.
void revoke(const std::string& project_id, const std::string& publication_id) {
    std::string path =
        "/publications/" + project_segment(project_id) + "/" + cloud::encode_path_segment(publication_id);
    cloud::call_json<Json>("DELETE", path);
}

// Blocks the calling thread until the window answers or COMPOSE_TIMEOUT passes, so the answer has
// to arrive on another thread.
nlohmann::ordered_json agent_update(App& app, const std::string& project_id,
                                    const std::string& owner_project_id, const std::string& kind,
                                    const std::string& item_ref) {
    std::string source_path;
    if (kind == "app") {
        // An app is addressed through the project that owns it: owner "P" and item "main" give
        // "P/main". The other kinds use the item reference as it is.
        source_path = owner_project_id + "/" + item_ref;
    } else if (kind == "html" || kind == "doc" || kind == "collection") {
        source_path = item_ref;
    } else {
        throw Error(R"(kind must be "app", "html", "doc" or "collection")");
    }

    // Asked before the window is involved, so a refresh can never be what makes content public for
    // the first time.
    std::optional<Publication> published = status(project_id, kind, source_path);
    if (!published) {
        throw Error(
            "this content has no active publication, and publishing is the user's decision: ask them to open "
            "it "
            "in Tavlin and use Share > Publish to web first");
    }

    std::string request_id = random_uuid();
    auto channel = std::make_shared<Channel>();
    // Must come before the event is emitted: an answer that arrived before the entry existed would
    // be dropped, and this call would wait out its full time.
    pending_agent_updates::insert(request_id, channel);

    OrderedJson payload = OrderedJson::object();
    payload["requestId"] = request_id;
    payload["projectId"] = project_id;
    payload["ownerProjectId"] = owner_project_id;
    payload["kind"] = kind;
    payload["sourcePath"] = source_path;
    payload["itemRef"] = item_ref;
    try {
        app.emit("publish://agent-update", Json(payload));
    } catch (const std::exception&) {
        // No one will wait on this channel now, so its entry would otherwise stay in the map for
        // good.
        pending_agent_updates::remove(request_id, channel);
        throw Error("could not reach the Tavlin window to compose the page");
    }

    std::optional<AgentComposeOutcome> outcome;
    bool closed = false;
    {
        std::unique_lock lock(channel->mutex);
        // The condition is tested under the lock, so an answer that came between the event and
        // this wait is seen and not slept through.
        clock::current()->wait_for(lock, channel->condition, COMPOSE_TIMEOUT,
                                   [&] { return channel->outcome.has_value() || channel->closed; });
        outcome = channel->outcome;
        closed = channel->closed;
    }
    // After an answer the entry is already gone. After a timeout this removes it, so a late answer
    // finds no channel and is ignored.
    pending_agent_updates::remove(request_id, channel);

    // Neither flag set means time ran out; closed without an outcome means another request took
    // over the id. An outcome counts even when the channel was closed as well.
    if (!outcome && !closed) {
        throw Error(
            "timed out composing the page \xE2\x80\x94 the Tavlin app window must be open on this machine");
    }
    if (!outcome) throw Error("the page compose was cancelled");
    if (!outcome->ok) throw Error("updating the page failed: " + outcome->error.value_or("unknown error"));
    OrderedJson answer = OrderedJson::object();
    answer["status"] = "updated";
    // The address known before the refresh stands in when the window sends none, while a missing
    // time is reported as null.
    answer["url"] = outcome->url.value_or(published->url);
    answer["updatedAt"] = outcome->updated_at ? OrderedJson(*outcome->updated_at) : OrderedJson(nullptr);
    return answer;
}

// The channel is taken out of the map before sending, so late, repeated or unknown ids fall
// through without an error.
void agent_result(const std::string& request_id, AgentComposeOutcome outcome) {
    if (auto channel = pending_agent_updates::take(request_id)) channel->send(std::move(outcome));
}

}  // namespace pelko::publications
