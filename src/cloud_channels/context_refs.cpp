/*
 * Reads and writes a channel's context refs at the cloud, and deletes a project channel there and
 * in the local cache. The refs are not cached here: each call is one request.
 */
#include "cloud_channels/cloud_channels.hpp"

namespace pelko::cloud_channels {

namespace {

// The answer of GET "/channels/{id}/context-refs": a bare array of refs.
struct ContextRefList {
    std::vector<ContextRef> refs;

    static ContextRefList from_json(const cloud::Json& value) { return {context_refs_from_json(value)}; }
};

std::string context_refs_path(const std::string& channel_id) {
    return "/channels/" + cloud::encode_path_segment(channel_id) + "/context-refs";
}

}  // namespace

std::vector<ContextRef> get_context_refs(const std::string& channel_id) {
    return cloud_call<ContextRefList>("GET", context_refs_path(channel_id), nullptr).refs;
}

void put_context_refs(const std::string& channel_id, const std::vector<ContextRef>& refs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ContextRef& ref : refs) list.push_back(ref.to_json());
    // The request wraps the list in an object under "refs", unlike the bare array the GET answers.
    // An empty vector still sends an empty list.
    nlohmann::ordered_json body;
    body["refs"] = std::move(list);
    const cloud::JsonBody request(body);
    cloud_call("PUT", context_refs_path(channel_id), &request);
}

// The cloud is asked first and the cached row goes second, so a failed request leaves the row in
// place. Errors of both steps carry the same prefix.
void delete_project_channel(const db::Pool& pool, const std::string& channel_id) {
    const auto failed = [](const std::exception& e) {
        return Error("could not delete the project's cloud channel: " + std::string(e.what()));
    };
    try {
        cloud_call("DELETE", "/channels/project/" + cloud::encode_path_segment(channel_id), nullptr);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        // An error text with "returned 404" or "returned 403" counts as done, and the cached row
        // is still dropped; one saying "returned 500" is rethrown before the cache is touched. The
        // test depends on that wording of the message.
        if (message.find("returned 404") == std::string::npos &&
            message.find("returned 403") == std::string::npos)
            throw failed(e);
    }
    try {
        pool.acquire()->exec(R"(delete from channel_cache where id = $1)", {db::param(channel_id)});
    } catch (const std::exception& e) {
        throw failed(e);
    }
}

}  // namespace pelko::cloud_channels
