#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

// Handing files and URLs to the desktop: show a file selected in the file manager,
// open a URL or a file with the user's default application. The desktop's own opener is
// installed by the shell; until then, and without a desktop session, every request fails.
namespace pelko::opener {

class Opener {
public:
    virtual ~Opener() = default;
    // Shows the file, selected, in its folder. Throws Error.
    virtual void reveal(const std::filesystem::path& path) = 0;
    // Opens the URL with the application the desktop has for its scheme. Throws Error.
    virtual void open_url(const std::string& url) = 0;
    // Opens the file with the application the desktop has for its type. Throws Error.
    virtual void open_path(const std::filesystem::path& path) = 0;
};

// Without a display: every request fails with a message that says why.
class HeadlessOpener : public Opener {
public:
    void reveal(const std::filesystem::path& path) override;
    void open_url(const std::string& url) override;
    void open_path(const std::filesystem::path& path) override;
};

// The opener in use: headless until the shell installs the desktop one. Whichever is installed,
// an address with a user name or password before its host is refused (Error, naming it without
// them) and never reaches it.
std::shared_ptr<Opener> current_ptr();
inline Opener& current() { return *current_ptr(); }
void set_current(std::shared_ptr<Opener> opener);

// Opens in the browser an authorisation page whose address came from a cloud answer, through the
// current opener. Only an https address is opened (http to a loopback host too, while the
// configuration gate is open); anything else throws Error "not an https address" and nothing is
// opened. The opener's own failure is thrown as it stands.
void open_https_url(const std::string& url);

// A sign-in or consent page: its address goes to every client on the events stream first (as
// `url_event`), so one without a browser on this machine (headless, over the socket) can open it
// elsewhere, then to the desktop's browser. A browser that does not open only says so (as
// `failed_event`, with the reason); the caller's loopback receiver waits either way, and
// whichever browser finishes the page reaches it. An address with a user name or password is
// neither shown nor opened: Error is thrown to the caller. The event's payload is the address
// alone, or, where several sign-ins may wait at once, the object `about` with the address
// added as its "url".
void show_sign_in_page(const std::string& url, const std::string& url_event, const std::string& failed_event,
                       const nlohmann::ordered_json& about = nullptr);

}  // namespace pelko::opener
