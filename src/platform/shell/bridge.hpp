#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ipc.hpp"

// The IPC bridge between a web view and the dispatcher, the parts that need no
// window: which pages get the bridge, where the main frame may go, and the texts that
// cross between the page and the back end.
//
// The page talks to `window.__TAVLIN__` (invoke, listen, listenAll). Its calls travel
// by window.postMessage to a second script that runs in a script world of its own,
// the only place that can reach the native message handler; that script forwards
// only messages the top frame of an app page posted to itself. Frames of other
// origins (project files served through "pelko-file") never see the handler. Answers
// and events come back by script evaluation in the top frame.
namespace pelko::shell::bridge {

inline constexpr std::string_view APP_SCHEME = "tavlin";
inline constexpr std::string_view APP_HOST = "localhost";
// The name of the native message handler and of the script world it lives in.
inline constexpr const char* HANDLER_NAME = "tavlin";
inline constexpr const char* WORLD_NAME = "tavlin-bridge";

// "tavlin://localhost/" followed by the page.
std::string app_url(std::string_view page);
// Whether the URI belongs to the app's own origin.
bool is_app_uri(std::string_view uri);

// What happens when the top frame is asked to load a URI.
enum class Navigation {
    Allow,           // the app's own origin
    OpenExternally,  // a web or mail link: handed to the desktop, the frame stays
    Refuse,          // anything else
};
Navigation main_frame_navigation(std::string_view uri);

// The schemes the link script and the opener hand to the desktop.
bool is_external_link(std::string_view uri);

// One call from the page, in the transports' request form.
using Call = ipc::Request;
using ParseFailure = ipc::RequestFailure;
inline std::variant<Call, ParseFailure> parse_call(std::string_view message) {
    return ipc::parse_request(message);
}

// The boundary of one message from the page: it is parsed, and its call handed to `dispatch` with
// the responder `responder_for` makes for its id, passed through ipc::answer_once; whatever is
// thrown on the way becomes the call's own failure answer, so the page's call is settled and the
// next message is served as ever. Never throws.
using ResponderFor = std::function<ipc::Responder(const nlohmann::json& id)>;
void serve_message(std::string_view message, const std::string& window, const ResponderFor& responder_for,
                   const std::function<void(ipc::Invocation)>& dispatch);

// The scripts that settle a pending call and deliver an event in the page.
std::string answer_script(const nlohmann::json& id, const ipc::Answer& answer);
std::string event_script(const std::string& event, const nlohmann::ordered_json& payload);

// The page-facing half of the bridge (the page's own script world) and the
// forwarding half (the bridge's world), both injected at document start into the top
// frame of app pages only.
const char* page_script();
const char* forwarding_script();

}  // namespace pelko::shell::bridge
