#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_cloud.hpp"

// The object store behind the fake cloud: the presign routes POST "/blobs/{project}/uploads"
// and "/blobs/{project}/downloads" answer addresses "/store/{digest}?sig={secret}" on the same
// server, where PUT stores and GET serves bytes only with the right query secret (403
// otherwise), as a presigned address carries its own authorisation.
namespace pelko::test {

class FakeBlobStore {
public:
    // Adds the routes to the cloud's server; a test may replace any of them afterwards.
    explicit FakeBlobStore(FakeCloud& cloud);

    // The secret every address handed out carries; a test looks for it in errors and logs.
    const std::string& secret() const;
    // The bytes stored under the digest.
    std::optional<std::string> object(const std::string& digest) const;
    void put_object(const std::string& digest, std::string bytes);
    // The PUT requests that the store accepted.
    std::size_t puts() const;
    // While set, every GET is answered 503, as a store that is down for reading.
    void refuse_downloads(bool refuse);
    // The next request of `method` ("GET" or "PUT") for the digest, with the right secret, is
    // answered `answer` in place of the store's own answer (and every later one too while
    // `lasting`); a PUT so answered stores nothing. clear_faults drops every such answer.
    void answer_instead(const std::string& method, const std::string& digest, FakeResponse answer,
                        bool lasting);
    void clear_faults();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pelko::test
