#include "core/opener.hpp"

#include <mutex>

#include "core/config.hpp"
#include "core/notify.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::opener {
namespace {

std::mutex current_mutex;

// A user name or password in an address would reach the page's host, the browser's history and
// every client of the events stream; such an address is refused, and named without them.
void refuse_user_info(const std::string& url) {
    const std::optional<http_client::UrlParts> parts = http_client::url_parts(url);
    if (parts && parts->user_info) {
        throw Error("refusing to open url (" + http_client::shown_url(url) +
                    "): an address is opened without a user name or password");
    }
}

// Stands in front of every opener installed, so that no area's address with a user name or
// password reaches the desktop, whichever call opens it.
class CheckedOpener : public Opener {
public:
    explicit CheckedOpener(std::shared_ptr<Opener> inner) : inner_(std::move(inner)) {}
    void reveal(const std::filesystem::path& path) override { inner_->reveal(path); }
    void open_url(const std::string& url) override {
        refuse_user_info(url);
        inner_->open_url(url);
    }
    void open_path(const std::filesystem::path& path) override { inner_->open_path(path); }

private:
    std::shared_ptr<Opener> inner_;
};

std::shared_ptr<Opener> checked(std::shared_ptr<Opener> opener) {
    if (opener == nullptr || std::dynamic_pointer_cast<CheckedOpener>(opener) != nullptr) return opener;
    return std::make_shared<CheckedOpener>(std::move(opener));
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The address comes from a cloud answer: only an https address goes to the browser, so a
// tampered answer cannot make the desktop open a file, a custom scheme or a plain-text page.
// Tests reach their fake over http on the loopback host, while the configuration gate is open.
void check_https_address(const std::string& url) {
    // The address is parsed as the browser will read it: in "http://localhost:1@evil.example/x"
    // the host is "evil.example", whatever text comes first.
    const std::optional<http_client::UrlParts> parts = http_client::url_parts(url);
    const bool allowed = parts && ((parts->scheme == "https" && !parts->host.empty()) ||
                                   (parts->scheme == "http" && config::env_overrides_allowed() &&
                                    is_loopback_host(unicode::to_lower(parts->host))));
    if (!allowed) throw Error("not an https address");
    refuse_user_info(url);
}

std::shared_ptr<Opener> current_opener = checked(std::make_shared<HeadlessOpener>());

}  // namespace

void HeadlessOpener::reveal(const std::filesystem::path& path) {
    throw Error("there is no desktop session to show " + path.string() + " in");
}

void HeadlessOpener::open_url(const std::string& url) {
    throw Error("there is no desktop session to open " + url + " in");
}

void HeadlessOpener::open_path(const std::filesystem::path& path) {
    throw Error("there is no desktop session to open " + path.string() + " in");
}

std::shared_ptr<Opener> current_ptr() {
    std::lock_guard lock(current_mutex);
    return current_opener;
}

void set_current(std::shared_ptr<Opener> opener) {
    std::lock_guard lock(current_mutex);
    current_opener = checked(std::move(opener));
}

void open_https_url(const std::string& url) {
    check_https_address(url);
    current().open_url(url);
}

void show_sign_in_page(const std::string& url, const std::string& url_event, const std::string& failed_event,
                       const nlohmann::ordered_json& about) {
    // Refused before any client is shown it, as well as before the browser opens it.
    refuse_user_info(url);
    App* app = notify::app();
    if (app != nullptr) {
        if (about.is_object()) {
            nlohmann::ordered_json payload = about;
            payload["url"] = url;
            app->emit(url_event, payload);
        } else {
            app->emit(url_event, url);
        }
    }
    try {
        current().open_url(url);
    } catch (const std::exception& e) {
        if (app != nullptr) app->emit(failed_event, std::string(e.what()));
    }
}

}  // namespace pelko::opener
