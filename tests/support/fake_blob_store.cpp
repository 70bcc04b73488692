#include "support/fake_blob_store.hpp"

#include <nlohmann/json.hpp>

namespace pelko::test {

struct FakeBlobStore::State {
    std::string base_url;
    std::string secret = "sig-7f3a9c1e5b";
    mutable std::mutex mutex;
    std::map<std::string, std::string> objects;
    std::size_t puts = 0;
    bool refuse_downloads = false;
    struct Instead {
        FakeResponse answer;
        bool lasting = false;
    };
    std::map<std::pair<std::string, std::string>, Instead> instead;

    std::string address(const std::string& digest) const {
        return base_url + "/store/" + digest + "?sig=" + secret;
    }

    FakeResponse presign(const RecordedRequest& request) {
        auto body = nlohmann::json::parse(request.body);
        std::string digest = body.at("sha256").get<std::string>();
        nlohmann::json answer = {{"url", address(digest)}};
        if (request.path.ends_with("/uploads")) {
            std::lock_guard guard(mutex);
            answer["exists"] = objects.contains(digest);
        }
        return FakeResponse::json(200, answer.dump());
    }

    FakeResponse store(const RecordedRequest& request) {
        if (request.query != "sig=" + secret) return FakeResponse::json(403, "");
        std::string digest = request.path.substr(std::string("/store/").size());
        std::lock_guard guard(mutex);
        if (auto fault = instead.find({request.method, digest}); fault != instead.end()) {
            FakeResponse answer = fault->second.answer;
            if (!fault->second.lasting) instead.erase(fault);
            return answer;
        }
        if (request.method == "PUT") {
            ++puts;
            objects[digest] = request.body;
            return FakeResponse::json(200, "");
        }
        if (refuse_downloads) return FakeResponse::json(503, "");
        auto found = objects.find(digest);
        if (found == objects.end()) return FakeResponse::json(404, "");
        FakeResponse response;
        response.content_type = "application/octet-stream";
        response.body = found->second;
        return response;
    }
};

FakeBlobStore::FakeBlobStore(FakeCloud& cloud) : state_(std::make_shared<State>()) {
    state_->base_url = cloud.base_url();
    auto state = state_;
    cloud.http().on("POST", "/blobs/*",
                    [state](const RecordedRequest& request) { return state->presign(request); });
    cloud.http().on("PUT", "/store/*",
                    [state](const RecordedRequest& request) { return state->store(request); });
    cloud.http().on("GET", "/store/*",
                    [state](const RecordedRequest& request) { return state->store(request); });
}

const std::string& FakeBlobStore::secret() const { return state_->secret; }

std::optional<std::string> FakeBlobStore::object(const std::string& digest) const {
    std::lock_guard guard(state_->mutex);
    auto found = state_->objects.find(digest);
    if (found == state_->objects.end()) return std::nullopt;
    return found->second;
}

void FakeBlobStore::put_object(const std::string& digest, std::string bytes) {
    std::lock_guard guard(state_->mutex);
    state_->objects[digest] = std::move(bytes);
}

std::size_t FakeBlobStore::puts() const {
    std::lock_guard guard(state_->mutex);
    return state_->puts;
}

void FakeBlobStore::refuse_downloads(bool refuse) {
    std::lock_guard guard(state_->mutex);
    state_->refuse_downloads = refuse;
}

void FakeBlobStore::answer_instead(const std::string& method, const std::string& digest, FakeResponse answer,
                                   bool lasting) {
    std::lock_guard guard(state_->mutex);
    state_->instead[{method, digest}] = State::Instead{std::move(answer), lasting};
}

void FakeBlobStore::clear_faults() {
    std::lock_guard guard(state_->mutex);
    state_->instead.clear();
}

}  // namespace pelko::test
