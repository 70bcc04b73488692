#include "platform/shell/bridge.hpp"

#include <glib.h>

#include <memory>

#include "util/log.hpp"

namespace pelko::shell::bridge {
namespace {

constexpr std::string_view TARGET = "pelko_lib::shell";

struct UriFree {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    return lower(uri.substr(0, colon));
}

std::string script_json(const nlohmann::json& value) {
    // ASCII only, so no character of the value can end the script's string or line.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string app_url(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return std::string(APP_SCHEME) + "://" + std::string(APP_HOST) + "/" + std::string(page);
}

bool is_app_uri(std::string_view uri) {
    std::string text(uri);
    std::unique_ptr<GUri, UriFree> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    return scheme != nullptr && host != nullptr && lower(scheme) == APP_SCHEME && lower(host) == APP_HOST &&
           g_uri_get_port(parsed.get()) == -1 && g_uri_get_userinfo(parsed.get()) == nullptr;
}

bool is_external_link(std::string_view uri) {
    std::string scheme = scheme_of(uri);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Navigation main_frame_navigation(std::string_view uri) {
    if (is_app_uri(uri)) return Navigation::Allow;
    if (is_external_link(uri)) return Navigation::OpenExternally;
    return Navigation::Refuse;
}

void serve_message(std::string_view message, const std::string& window, const ResponderFor& responder_for,
                   const std::function<void(ipc::Invocation)>& dispatch) {
    ipc::Responder respond;
    try {
        auto parsed = parse_call(message);
        if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
            respond = ipc::answer_once(responder_for(failure->id));
            respond(ipc::Answer::failure(failure->message));
            return;
        }
        auto& call = std::get<Call>(parsed);
        respond = ipc::answer_once(responder_for(call.id));
        ipc::Invocation invocation;
        invocation.command = std::move(call.command);
        invocation.payload = std::move(call.payload);
        invocation.respond = respond;
        invocation.window = window;
        dispatch(std::move(invocation));
    } catch (...) {
        const std::string failure = ipc::internal_error(std::current_exception());
        try {
            log::warn(TARGET, "a message of the page failed on its way to its command: {}", failure);
            // Before its id was read, the failure goes under none, as a parse failure without one.
            if (!respond) respond = ipc::answer_once(responder_for(nullptr));
            respond(ipc::Answer::failure(failure));
        } catch (...) {
            // answer_once never throws; only making the responder could, and then nothing can answer.
        }
    }
}

std::string answer_script(const nlohmann::json& id, const ipc::Answer& answer) {
    return "window.__TAVLIN_DELIVER__ && window.__TAVLIN_DELIVER__.answer(" + script_json(id) + "," +
           (answer.ok ? "true" : "false") + "," + script_json(answer.value) + ");";
}

std::string event_script(const std::string& event, const nlohmann::ordered_json& payload) {
    return "window.__TAVLIN_DELIVER__ && window.__TAVLIN_DELIVER__.event(" + script_json(event) + "," +
           script_json(payload) + ");";
}

const char* page_script() {
    return R"js((() => {
  if (window.__TAVLIN__) return;
  const origin = window.location.origin;
  const pending = new Map();
  const listeners = new Map();
  const anyListeners = new Set();
  let nextId = 1;

  function base64(bytes) {
    const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let text = "";
    for (let i = 0; i < view.length; i += 0x8000) text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args = {}, options = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const message = { id, cmd };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message.bytes = base64(args);
        message.headers = options.headers || {};
      } else {
        message.args = args;
      }
      window.postMessage({ __tavlinIpc: message }, origin);
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  function listenAll(handler) {
    anyListeners.add(handler);
    return () => anyListeners.delete(handler);
  }

  function call(handler, event, payload) {
    try { handler(event, payload); } catch (error) { console.error(error); }
  }

  Object.defineProperty(window, "__TAVLIN__", { value: Object.freeze({ invoke, listen, listenAll }) });
  Object.defineProperty(window, "__TAVLIN_DELIVER__", {
    value: Object.freeze({
      answer(id, ok, value) {
        const waiting = pending.get(id);
        if (!waiting) return;
        pending.delete(id);
        if (ok) waiting.resolve(value); else waiting.reject(value);
      },
      event(event, payload) {
        for (const handler of listeners.get(event) || []) call((_, p) => handler({ event, payload: p }), event, payload);
        for (const handler of anyListeners) call(handler, event, payload);
      },
    }),
  });

  // Web and mail links meant for a new window (or clicked with Ctrl or Shift) go to
  // the desktop instead of replacing the app.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const url = new URL(link.href, window.location.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  }, true);
})();)js";
}

const char* forwarding_script() {
    return R"js((() => {
  const handler = window.webkit.messageHandlers.tavlin;
  const origin = window.location.origin;
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const message = event.data && event.data.__tavlinIpc;
    if (!message || typeof message !== "object") return;
    handler.postMessage(JSON.stringify(message));
  });
})();)js";
}

}  // namespace pelko::shell::bridge
