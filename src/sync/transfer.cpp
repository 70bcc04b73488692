#include <git2/sys/transport.h>

#include <cctype>
#include <cstring>
#include <string>
#include <type_traits>

#include "cloud/cloud.hpp"
#include "sync/sync_internal.hpp"
#include "util/unicode.hpp"

namespace pelko::sync::detail {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool same_origin(const http_client::UrlParts& a, const http_client::UrlParts& b) {
    return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

// A token in clear text over plain http could be read by anyone on the way; only a loopback
// peer, which never leaves the machine, is spared TLS.
bool safe_transport(const http_client::UrlParts& origin) {
    return origin.scheme == "https" || (origin.scheme == "http" && is_loopback(lower(origin.host)));
}

int decline(const std::string& why) {
    git_error_set_str(GIT_ERROR_NET, why.c_str());
    return GIT_EUSER;
}

int on_progress(const char* text, int length, void* payload) {
    auto& report = *static_cast<PushReport*>(payload);
    if (length > 0) report.remote_text.append(std::string_view(text, static_cast<std::size_t>(length)));
    return 0;
}

int on_update_reference(const char* refname, const char* status, void* payload) {
    auto& report = *static_cast<PushReport*>(payload);
    if (status != nullptr) report.rejection = std::string(refname) + ": " + status;
    return 0;
}

// libgit2's http stream sends every write of a push as an HTTP chunk of its own, in three socket
// writes, and the pack builder writes each object's header and data apart: a push of 10,000
// small files made some 60,000 tiny sends, which took longer than building the pack. The stream
// of a push is wrapped to gather its writes into chunks of this size; every read, which means the
// request is complete, sends what was gathered first.
constexpr std::size_t PUSH_CHUNK_BYTES = 256 * 1024;

// The smart transport hands back the pointer to `parent`, the first member of each wrapper.
struct GatheringStream {
    git_smart_subtransport_stream parent;
    git_smart_subtransport_stream* inner;
    std::string* pending;
};

struct GatheringSubtransport {
    git_smart_subtransport parent;
    git_smart_subtransport* inner;
    PushReport* report;
};

static_assert(std::is_standard_layout_v<GatheringStream> && std::is_standard_layout_v<GatheringSubtransport>);

int send_gathered(GatheringStream& stream) {
    if (stream.pending->empty()) return 0;
    int written = stream.inner->write(stream.inner, stream.pending->data(), stream.pending->size());
    stream.pending->clear();
    return written;
}

int gathering_write(git_smart_subtransport_stream* base, const char* buffer, std::size_t length) {
    auto& stream = *reinterpret_cast<GatheringStream*>(base);
    if (stream.pending->size() + length > PUSH_CHUNK_BYTES) {
        if (int sent = send_gathered(stream); sent < 0) return sent;
    }
    if (length >= PUSH_CHUNK_BYTES) return stream.inner->write(stream.inner, buffer, length);
    stream.pending->append(buffer, length);
    return 0;
}

int gathering_read(git_smart_subtransport_stream* base, char* buffer, std::size_t size, std::size_t* read) {
    auto& stream = *reinterpret_cast<GatheringStream*>(base);
    if (int sent = send_gathered(stream); sent < 0) return sent;
    return stream.inner->read(stream.inner, buffer, size, read);
}

// A stream freed before any read belongs to a push that failed on the way: what it gathered is
// dropped, as the request is abandoned anyway.
void gathering_stream_free(git_smart_subtransport_stream* base) {
    auto* stream = reinterpret_cast<GatheringStream*>(base);
    stream->inner->free(stream->inner);
    delete stream->pending;
    delete stream;
}

int gathering_action(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
                     git_smart_service_t action) {
    auto& subtransport = *reinterpret_cast<GatheringSubtransport*>(base);
    git_smart_subtransport_stream* inner = nullptr;
    if (int made = subtransport.inner->action(&inner, subtransport.inner, url, action); made < 0) return made;
    // Only the upload of a push writes more than once; every other request passes as it is.
    if (action != GIT_SERVICE_RECEIVEPACK) {
        *out = inner;
        return 0;
    }
    auto* stream = new GatheringStream{
        {base, &gathering_read, &gathering_write, &gathering_stream_free}, inner, new std::string()};
    stream->pending->reserve(PUSH_CHUNK_BYTES);
    *out = &stream->parent;
    return 0;
}

int gathering_close(git_smart_subtransport* base) {
    auto& subtransport = *reinterpret_cast<GatheringSubtransport*>(base);
    return subtransport.inner->close(subtransport.inner);
}

void gathering_subtransport_free(git_smart_subtransport* base) {
    auto* subtransport = reinterpret_cast<GatheringSubtransport*>(base);
    if (subtransport->report->upload == base) subtransport->report->upload = nullptr;
    subtransport->inner->free(subtransport->inner);
    delete subtransport;
}

// `param` is the push's report, which keeps the subtransport for push_fast_forward.
int gathering_subtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
    git_smart_subtransport* inner = nullptr;
    if (int made = git_smart_subtransport_http(&inner, owner, nullptr); made < 0) return made;
    auto* report = static_cast<PushReport*>(param);
    auto* subtransport = new GatheringSubtransport{
        {&gathering_action, &gathering_close, &gathering_subtransport_free}, inner, report};
    report->upload = &subtransport->parent;
    *out = &subtransport->parent;
    return 0;
}

// The http(s) transport of a push, with the gathering stream; any other address keeps the
// transport libgit2 picks for it. `payload` is the push's report. The smart transport calls the
// definition's callback before it returns, so the definition may live on the stack.
int push_transport(git_transport** out, git_remote* owner, void* payload) {
    const char* url =
        git_remote_pushurl(owner) != nullptr ? git_remote_pushurl(owner) : git_remote_url(owner);
    if (url != nullptr && (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0)) {
        git_smart_subtransport_definition gathering{&gathering_subtransport, 1, payload};
        return git_transport_smart(out, owner, &gathering);
    }
    return git_transport_new(out, owner, url);
}

}  // namespace

CredentialGate::CredentialGate(const std::string& remote_url, std::string_view user_name,
                               std::string password)
    : origin_(http_client::url_parts(remote_url)), user_name_(user_name), password_(std::move(password)) {
    // The remote's address names the project; the cloud's own remote goes out with the session of
    // that project's organisation only, whatever step opened it.
    if (remote_url.starts_with(cloud::base_url() + "/")) cloud::require_own_ids(remote_url, password_);
}

int CredentialGate::acquire(git_credential** out, const char* url, const char*, unsigned int, void* payload) {
    const auto& gate = *static_cast<const CredentialGate*>(payload);
    std::optional<http_client::UrlParts> asking = url != nullptr ? http_client::url_parts(url) : std::nullopt;
    if (!gate.origin_ || !asking || !same_origin(*gate.origin_, *asking)) {
        return decline("credentials withheld: the address asking for them is not the remote's own");
    }
    if (!safe_transport(*asking)) {
        return decline("credentials withheld: the remote is reached over plain http");
    }
    return git_credential_userpass_plaintext_new(out, gate.user_name_.c_str(), gate.password_.c_str());
}

void RemoteText::append(std::string_view chunk) {
    if (!unicode::is_valid_utf8(chunk)) return;
    text_.append(chunk);
    if (text_.size() <= MAX_BYTES) return;
    std::size_t cut = text_.size() - MAX_BYTES;
    // A byte 10xxxxxx continues a character begun before it.
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
}

std::string RemoteText::suffix() const {
    std::string_view trimmed = unicode::trim_white_space(text_);
    if (trimmed.empty()) return {};
    return "; remote: " + std::string(trimmed);
}

git_remote_callbacks credential_callbacks(CredentialGate& gate) {
    git_remote_callbacks callbacks;
    git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
    callbacks.credentials = &CredentialGate::acquire;
    callbacks.certificate_check = &OriginOnly::check_certificate;
    callbacks.payload = &gate;
    return callbacks;
}

git_remote_callbacks push_callbacks(PushReport& report) {
    git_remote_callbacks callbacks;
    git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
    // One payload serves every callback, so the credentials read the gate through the report.
    callbacks.credentials = [](git_credential** out, const char* url, const char* username_from_url,
                               unsigned int allowed_types, void* payload) {
        return CredentialGate::acquire(out, url, username_from_url, allowed_types,
                                       &static_cast<PushReport*>(payload)->credentials);
    };
    callbacks.certificate_check = &OriginOnly::check_certificate;
    callbacks.sideband_progress = &on_progress;
    callbacks.push_update_reference = &on_update_reference;
    callbacks.transport = &push_transport;
    callbacks.payload = &report;
    return callbacks;
}

http_client::RequestFailed presigned_transport_error(const http_client::TransportError& error,
                                                     const std::string& context) {
    // The transport's own message names the URL; only the causes beneath it (the library's
    // reason) are kept, beneath what became of the request in words a user reads.
    const http_client::Outcome outcome = http_client::classify(error);
    std::vector<std::string> causes;
    for (std::size_t at = 1; at < error.chain().size(); ++at) causes.push_back(error.chain()[at]);
    return http_client::RequestFailed(outcome.verdict, context + ": " + outcome.reason, std::move(causes),
                                      std::nullopt, Error::Origin::Http);
}

http_client::RequestFailed presigned_refusal(std::string message, const http_client::Response& response) {
    const http_client::Outcome outcome = http_client::classify(response);
    http_client::Verdict verdict = outcome.verdict;
    if (verdict == http_client::Verdict::Reauthorise) verdict = http_client::Verdict::RetryLater;
    // A whole 2xx answer that its caller found wrong is a refusal of what arrived.
    if (verdict == http_client::Verdict::Taken) verdict = http_client::Verdict::Refused;
    if (response.body_error) message += ": " + outcome.reason;
    return http_client::RequestFailed(verdict, std::move(message), outcome.retry_after, Error::Origin::Http);
}

}  // namespace pelko::sync::detail
