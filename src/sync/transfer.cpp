#include <cctype>
#include <string>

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

}  // namespace

CredentialGate::CredentialGate(const std::string& remote_url, std::string_view user_name,
                               std::string password)
    : origin_(http_client::url_parts(remote_url)), user_name_(user_name), password_(std::move(password)) {}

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
    callbacks.sideband_progress = &on_progress;
    callbacks.push_update_reference = &on_update_reference;
    callbacks.payload = &report;
    return callbacks;
}

Error presigned_transport_error(const http_client::TransportError& error, const std::string& context) {
    // The transport's own message names the URL; only the causes beneath it (the library's
    // reason) are kept.
    std::vector<std::string> causes{"the object store could not be reached"};
    for (std::size_t at = 1; at < error.chain().size(); ++at) causes.push_back(error.chain()[at]);
    return Error(context, std::move(causes), Error::Origin::Http);
}

}  // namespace pelko::sync::detail
