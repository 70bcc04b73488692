#pragma once

#include <git2.h>
#include <git2/sys/transport.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "index/pack_reader.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/error.hpp"

// What the sync module's own files share and nobody else uses: the wait for a task on the
// blocking pool, the git transfer callbacks, and the error of a presigned transfer.
namespace pelko::sync::detail {

// Starts `body` on the blocking pool and gives the future of its result. Its Error comes back
// unchanged; a task that ends in any other way fails under `lost_context` ("push task
// panicked", "join the hashing task").
template <class T, class F>
std::future<T> start_blocking(const std::string& lost_context, F body) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    runtime::spawn_blocking([promise, lost_context, body = std::move(body)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                body();
                promise->set_value();
            } else {
                promise->set_value(body());
            }
        } catch (const Error&) {
            promise->set_exception(std::current_exception());
        } catch (const std::exception& e) {
            promise->set_exception(std::make_exception_ptr(Error(lost_context, {e.what()})));
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(Error(lost_context)));
        }
    });
    return result;
}

// Waits for the result of a task begun with start_blocking; a task that never delivers fails
// under `lost_context` too.
template <class T>
T finish_blocking(std::future<T>& result, const std::string& lost_context) {
    try {
        return result.get();
    } catch (const std::future_error& e) {
        throw Error(lost_context, {e.what()});
    }
}

// Runs `body` on the blocking pool and waits for its result, as start_blocking and
// finish_blocking do together.
template <class T, class F>
T run_blocking(const std::string& lost_context, F body) {
    std::future<T> result = start_blocking<T>(lost_context, std::move(body));
    return finish_blocking(result, lost_context);
}

// The cycle that the scheduler gave up on (its time limit passed) lets the blocking step it is
// in run to its end and starts no later step: each step asks this first, on the cycle's own
// thread. Throws "sync cycle abandoned" once the flag installed for this thread is set.
void check_not_abandoned();

// Installs `flag` as the calling thread's abandon flag for the scope's life.
class AbandonScope {
public:
    explicit AbandonScope(std::shared_ptr<std::atomic<bool>> flag);
    ~AbandonScope();
    AbandonScope(const AbandonScope&) = delete;
    AbandonScope& operator=(const AbandonScope&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> previous_;
};

// The credential pair of one git network operation, handed out only to the remote's own
// origin: the asking URL's scheme, host and port must be the remote URL's, and the scheme
// https, or http to a loopback address. Any other request for credentials is declined with an
// error that names neither the user nor the token. A gate for the cloud's own remote is not made
// when its address names a row of another organisation than the token's (cloud::require_own_ids).
class CredentialGate {
public:
    CredentialGate(const std::string& remote_url, std::string_view user_name, std::string password);

    // The libgit2 credentials callback; `payload` is a CredentialGate.
    static int acquire(git_credential** out, const char* url, const char* username_from_url,
                       unsigned int allowed_types, void* payload);

private:
    std::optional<http_client::UrlParts> origin_;
    std::string user_name_;
    std::string password_;
};

// While it lives, the calling thread's git connections go to the remote's own host and port
// only: one to anywhere else, which only a redirect makes, is refused before it is opened, and so
// is TLS for a remote reached over plain http. libgit2 refuses a redirect to another host itself,
// and from https to http, but not to another port or from http to https.
class OriginOnly {
public:
    explicit OriginOnly(const std::string& remote_url);
    ~OriginOnly();
    OriginOnly(const OriginOnly&) = delete;
    OriginOnly& operator=(const OriginOnly&) = delete;

    // The libgit2 certificate callback of the scope's connections.
    static int check_certificate(git_cert* certificate, int valid, const char* host, void* payload);

private:
    std::optional<http_client::UrlParts> origin_;
    const http_client::UrlParts* previous_;
};

// The end of what the remote sent on its progress channel: chunks that are not valid UTF-8
// are passed over, and only the last MAX_BYTES bytes are kept, the cut moved forward to the
// next character start so that no character is split.
class RemoteText {
public:
    static constexpr std::size_t MAX_BYTES = 4096;

    void append(std::string_view chunk);
    const std::string& text() const { return text_; }
    // "; remote: {}" with the text trimmed of white space, or nothing when that is empty.
    std::string suffix() const;

private:
    std::string text_;
};

// The state that the callbacks of one push fill in.
struct PushReport {
    CredentialGate credentials;
    RemoteText remote_text;
    // The last reference the remote refused: "{name}: {status}".
    std::optional<std::string> rejection;
    // The http(s) subtransport of the push's connection while it is open, for push_fast_forward.
    git_smart_subtransport* upload = nullptr;
};

// Callbacks that answer credentials from `gate` (for a reference listing or a fetch).
git_remote_callbacks credential_callbacks(CredentialGate& gate);
// Callbacks of a push: credentials, the remote's progress text and its per-reference status.
git_remote_callbacks push_callbacks(PushReport& report);

// What push_fast_forward gives, having sent nothing, for a push it leaves to libgit2.
inline constexpr int NOT_A_FAST_FORWARD = 1;

// The push reads its packs through the index's reader of them.
using watcher::LocalPacks;

// Pushes `head` to the reference `ref` of `remote`, connected with push_callbacks(report), with
// a pack written here that copies the compressed objects of the local packs instead of building
// one object by object. Only a new branch or a fast-forward over an http(s) connection is sent
// this way; anything else gives NOT_A_FAST_FORWARD untouched. Otherwise 0, with a refusal of the
// reference in `report`, or libgit2's error code with its error set, in libgit2's own words.
int push_fast_forward(git_repository* repo, git_remote* remote, PushReport& report, const git_oid& head,
                      const std::string& ref);

// The error of a failed transfer to or from a presigned address under `context` ("PUT blob to
// R2"), with the transport's reason but never the address: it carries the store's signature.
// Its verdict is the transport's, as every outside request's is.
http_client::RequestFailed presigned_transport_error(const http_client::TransportError& error,
                                                     const std::string& context);

// The failure of a presigned transfer that the store answered outside 2xx, or whose body did not
// arrive whole, under `message`. A 401 of the store is no failure of the account's token (the
// address carries its own signature): it is asked again later with a new address, as a 5xx is.
http_client::RequestFailed presigned_refusal(std::string message, const http_client::Response& response);

}  // namespace pelko::sync::detail
