#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "build_config.hpp"
#include "core/clipboard.hpp"
#include "core/paths.hpp"
#include "core/pelko_file.hpp"
#include "core/runtime.hpp"
#include "platform/panels/panels.hpp"
#include "platform/services/desktop_library.hpp"
#include "platform/services/desktop_notifier.hpp"
#include "platform/services/opener.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/web_view_library.hpp"
#include "util/error.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"

namespace pelko::shell {
namespace {

constexpr std::string_view TARGET = "pelko_lib";
constexpr std::string_view SHELL_TARGET = "pelko_lib::shell";
constexpr const char* FILE_SCHEME = "pelko-file";
constexpr std::string_view DEEP_LINK_SCHEME = "pelko";

// Finishes a scheme request with a status, headers and body. Main thread.
void finish_request(WebKitURISchemeRequest* request, const protocol::Response& response) {
    auto stream = glib::take(protocol::open_body_stream(response));
    auto answer = glib::take(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(protocol::body_length(response))));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// The web views keep their storage and cache in the program's own folders.
glib::GPtr<WebKitWebContext> new_context() {
    std::string data_dir;
    if (auto data = paths::try_app_data_dir()) data_dir = (*data / "webview").string();
    const char* cache_home = g_get_user_cache_dir();
    std::string cache_dir = (std::filesystem::path(cache_home) / build::APP_IDENTIFIER / "webview").string();
    auto manager = glib::take(
        webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    return glib::take(webkit_web_context_new_with_website_data_manager(manager.get()));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

}  // namespace

bool display_available() {
    static std::optional<bool> answer;
    if (!answer) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        bool named = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
        answer = named && gtk_init_check(nullptr, nullptr);
        if (*answer) g_set_application_name("Tavlin");
    }
    return *answer;
}

std::vector<std::string> deep_links(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    for (const auto& arg : args) {
        auto colon = arg.find(':');
        if (colon != std::string::npos && lower(std::string_view(arg).substr(0, colon)) == DEEP_LINK_SCHEME) {
            links.push_back(arg);
        }
    }
    return links;
}

struct Desktop::Impl : std::enable_shared_from_this<Desktop::Impl> {
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        // Raised on every page load, so an answer meant for an earlier page is dropped.
        unsigned generation = 0;
        // A panel lives beside the windows: it neither keeps the program running nor is it
        // ever focused.
        bool panel = false;
    };

    // What a signal handler needs to find its window again; freed with the handler.
    struct Binding {
        std::weak_ptr<Impl> impl;
        std::string label;
    };

    App& app;
    std::shared_ptr<ipc::Dispatcher> dispatcher;
    WindowConfig main_config;
    glib::GPtr<WebKitWebContext> context;
    std::map<std::string, Window> windows;
    int listener = 0;
    std::unique_ptr<plugins::Context> plugin_context;
    int exit_code = 0;
    bool restart = false;

    Impl(App& app_, std::shared_ptr<ipc::Dispatcher> dispatcher_)
        : app(app_), dispatcher(std::move(dispatcher_)) {}

    ~Impl() {
        app.unlisten(listener);
        // The handlers find no Impl any more, so destroying the windows here asks for
        // no exit.
        auto open = std::move(windows);
        for (auto& [label, window] : open) gtk_widget_destroy(window.window);
    }

    Window* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    template <class Callback>
    void connect(gpointer instance, const char* signal, Callback callback, const std::string& label) {
        glib::connect_owned(instance, signal, G_CALLBACK(callback),
                            std::make_unique<Binding>(Binding{weak_from_this(), label}));
    }

    static std::shared_ptr<Impl> lock(gpointer data) { return static_cast<Binding*>(data)->impl.lock(); }
    static const std::string& label_of(gpointer data) { return static_cast<Binding*>(data)->label; }

    // Runs a script in the top frame of the window's page, if that page is still the
    // app's and still the one the script was meant for.
    void deliver(const std::string& label, const std::string& script, std::optional<unsigned> generation) {
        Window* window = find(label);
        if (window == nullptr) return;
        if (generation && *generation != window->generation) return;
        const char* uri = webkit_web_view_get_uri(window->view);
        if (uri == nullptr || !bridge::is_app_uri(uri)) return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void broadcast(const std::string& script) {
        std::vector<std::string> labels;
        for (const auto& [label, window] : windows) labels.push_back(label);
        for (const auto& label : labels) deliver(label, script, std::nullopt);
    }

    void register_schemes() {
        const std::string app_scheme(bridge::APP_SCHEME);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
        for (const char* scheme : {app_scheme.c_str(), FILE_SCHEME}) {
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        }
        webkit_web_context_register_uri_scheme(context.get(), app_scheme.c_str(), on_app_request, nullptr,
                                               nullptr);
        auto file_binding = std::make_unique<std::weak_ptr<Impl>>(weak_from_this());
        webkit_web_context_register_uri_scheme(context.get(), FILE_SCHEME, on_file_request,
                                               file_binding.release(), glib::destroy<std::weak_ptr<Impl>>);
    }

    static void on_app_request(WebKitURISchemeRequest* request, gpointer) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        protocol::Response response = protocol::status(404);
        // Only the app's own host serves the front end.
        if (uri != nullptr && bridge::is_app_uri(uri)) {
            std::string wanted = path != nullptr ? path : "/";
            if (auto asset = assets::find(wanted)) {
                response.status = 200;
                response.headers = {{"Content-Type", protocol::mime_for(std::string(asset->path))}};
                response.body.assign(asset->bytes);
            }
        }
        finish_request(request, response);
    }

    static void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
        auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        if (!impl) {
            finish_request(request, protocol::status(503));
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Media elements ask for the part they are about to play.
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* range = headers != nullptr ? soup_message_headers_get_one(headers, "Range") : nullptr;
        std::shared_ptr<WebKitURISchemeRequest> held(
            static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
            glib::Release<WebKitURISchemeRequest>{});
        // The database lookup and the file's opening run on workers; the answer is
        // handed back to the main thread, where WebKit takes it and reads the body.
        protocol::serve_async(impl->app, path != nullptr && *path != '\0' ? path : "/",
                              range != nullptr ? range : "", [held](protocol::Response response) {
                                  runtime::post_main([held, response = std::move(response)] {
                                      finish_request(held.get(), response);
                                  });
                              });
    }

    void open_external(const std::string& uri) {
        if (!plugins::opener_allows(uri)) {
            log::warn(SHELL_TARGET, "refused to open {}: only https and mailto links leave the app", uri);
            return;
        }
        try {
            opener::current().open_url(uri);
        } catch (const std::exception& e) {
            log::warn(SHELL_TARGET, "could not open {}: {}", uri, e.what());
        }
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        // No exception may cross back into the web view's C code: it would end the program.
        try {
            auto impl = lock(data);
            if (!impl) return;
            impl->handle_message(label_of(data), result);
        } catch (const std::exception& e) {
            log::error(SHELL_TARGET, "an IPC message of the page could not be served: {}", e.what());
        }
    }

    void handle_message(const std::string& label, WebKitJavascriptResult* result) {
        Window* window = find(label);
        if (window == nullptr) return;
        const char* uri = webkit_web_view_get_uri(window->view);
        // The forwarding script exists only in app pages; this is the second check.
        if (uri == nullptr || !bridge::is_app_uri(uri)) {
            log::warn(SHELL_TARGET, "ignored an IPC message from a page outside the app: {}", uri ? uri : "");
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        const glib::GPtr<char> message = glib::take(jsc_value_to_string(value));

        unsigned generation = window->generation;
        std::weak_ptr<Impl> weak = weak_from_this();
        auto responder = [weak, label, generation](const nlohmann::json& id) -> ipc::Responder {
            return [weak, label, generation, id](ipc::Answer answer) {
                runtime::post_main([weak, label, generation, script = bridge::answer_script(id, answer)] {
                    if (auto impl = weak.lock()) impl->deliver(label, script, generation);
                });
            };
        };
        bridge::serve_message(message ? message.get() : "", label, responder,
                              [this](ipc::Invocation invocation) {
                                  if (plugins::is_plugin_command(invocation.command)) {
                                      plugins::dispatch(*plugin_context, std::move(invocation));
                                  } else {
                                      dispatcher->dispatch_or_reject(std::move(invocation));
                                  }
                              });
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto impl = lock(data);
        if (!impl) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The last word on the top frame: it only ever shows the app's own pages.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const char* uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (uri != nullptr && bridge::is_app_uri(uri)) return FALSE;
            log::warn(SHELL_TARGET, "the main window refused to show {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr) return FALSE;
        // A followed web or mail link, in the page or in one of its frames, opens on
        // the desktop; the app stays where it is.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            bridge::main_frame_navigation(uri) == bridge::Navigation::OpenExternally) {
            impl->open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto impl = lock(data);
        if (!impl) return;
        Window* window = impl->find(label_of(data));
        if (window == nullptr) return;
        if (event == WEBKIT_LOAD_STARTED) {
            const char* uri = webkit_web_view_get_uri(view);
            // Stop a top-frame load away from the app before anything is fetched.
            if (uri != nullptr && !bridge::is_app_uri(uri)) {
                log::warn(SHELL_TARGET, "the main window stopped a load of {}", uri);
                webkit_web_view_stop_loading(view);
            }
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            ++window->generation;
        }
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto impl = lock(data);
        if (!impl) return nullptr;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The app opens no windows of its own for pages; web and mail links go to the desktop.
        if (uri != nullptr && bridge::is_external_link(uri)) impl->open_external(uri);
        return nullptr;
    }

    static void on_close(WebKitWebView*, gpointer data) {
        auto impl = lock(data);
        if (!impl) return;
        if (Window* window = impl->find(label_of(data))) gtk_widget_destroy(window->window);
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        log::error(SHELL_TARGET, "the web process of window {} ended ({})", label_of(data),
                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto impl = lock(data);
        if (!impl) return;
        impl->windows.erase(label_of(data));
        // The last window closed: the program quits through its exit path.
        bool any_window = false;
        for (const auto& [label, window] : impl->windows) any_window = any_window || !window.panel;
        if (!any_window) impl->request_exit(0, false);
    }

    void request_exit(int code, bool relaunch) {
        exit_code = code;
        restart = relaunch;
        runtime::quit_main_loop();
    }

    // A window of the app, or a panel when `panel_window` (made by the panels layer) is given:
    // a panel's page is drawn over a transparent background and the panel stays hidden.
    Window& open_window(const WindowConfig& config, GtkWidget* panel_window = nullptr) {
        auto content = glib::take(webkit_user_content_manager_new());
        webkit_user_content_manager_register_script_message_handler_in_world(
            content.get(), bridge::HANDLER_NAME, bridge::WORLD_NAME);
        connect(content.get(), (std::string("script-message-received::") + bridge::HANDLER_NAME).c_str(),
                on_script_message, config.label);
        std::string allowed = bridge::app_url("*");
        const char* allow_list[] = {allowed.c_str(), nullptr};
        WebKitUserScript* page =
            webkit_user_script_new(bridge::page_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        WebKitUserScript* forwarding = webkit_user_script_new_for_world(
            bridge::forwarding_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::WORLD_NAME, allow_list, nullptr);
        webkit_user_content_manager_add_script(content.get(), page);
        webkit_user_content_manager_add_script(content.get(), forwarding);
        webkit_user_script_unref(page);
        webkit_user_script_unref(forwarding);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                  "user-content-manager", content.get(), nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);

        connect(view, "decide-policy", on_decide_policy, config.label);
        connect(view, "load-changed", on_load_changed, config.label);
        connect(view, "create", on_create, config.label);
        connect(view, "close", on_close, config.label);
        connect(view, "web-process-terminated", on_web_process_terminated, config.label);

        GtkWidget* window = panel_window;
        if (window == nullptr) {
            window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
            gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        } else {
            const GdkRGBA transparent{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &transparent);
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        connect(window, "destroy", on_window_destroyed, config.label);

        auto& entry = windows[config.label];
        entry.window = window;
        entry.view = view;
        entry.panel = panel_window != nullptr;
        if (entry.panel) {
            gtk_widget_show(GTK_WIDGET(view));
        } else {
            gtk_widget_show_all(window);
        }
        webkit_web_view_load_uri(view, bridge::app_url(config.page).c_str());
        return entry;
    }

    void bring_back(Window& window) {
        // Each step is tried even when an earlier one did nothing.
        gtk_window_deiconify(GTK_WINDOW(window.window));
        gtk_widget_show(window.window);
        gtk_window_present(GTK_WINDOW(window.window));
    }
};

namespace {

// The shell's answers about its windows, asked from any thread.
class ShellWindows : public App::Windows {
public:
    explicit ShellWindows(std::weak_ptr<Desktop::Impl> impl) : impl_(std::move(impl)) {}

    std::optional<bool> focused(const std::string& label) override {
        std::optional<bool> answer;
        runtime::run_on_main_blocking([&] {
            auto impl = impl_.lock();
            if (!impl) return;
            if (auto* window = impl->find(label))
                answer = gtk_window_is_active(GTK_WINDOW(window->window)) != FALSE;
        });
        return answer;
    }

    bool exists(const std::string& label) override {
        bool found = false;
        runtime::run_on_main_blocking([&] {
            auto impl = impl_.lock();
            found = impl && impl->find(label) != nullptr;
        });
        return found;
    }

    bool any_focused() override {
        bool focused = false;
        runtime::run_on_main_blocking([&] {
            auto impl = impl_.lock();
            if (!impl) return;
            for (const auto& [label, window] : impl->windows)
                focused = focused || gtk_window_is_active(GTK_WINDOW(window.window)) != FALSE;
        });
        return focused;
    }

    void emit_to(const std::string& label, const std::string& event,
                 const nlohmann::ordered_json& payload) override {
        // Posted like every broadcast event, so the two kinds reach a page in the order emitted.
        runtime::post_main([weak = impl_, label, script = bridge::event_script(event, payload)] {
            if (auto impl = weak.lock()) impl->deliver(label, script, std::nullopt);
        });
    }

    std::optional<Point> pointer() override {
        std::optional<Point> answer;
        runtime::run_on_main_blocking([&] {
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
            if (device == nullptr) return;
            Point point;
            gdk_device_get_position_double(device, nullptr, &point.x, &point.y);
            answer = point;
        });
        return answer;
    }

    std::optional<Monitor> primary_monitor() override {
        std::optional<Monitor> answer;
        runtime::run_on_main_blocking([&] {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
            if (monitor != nullptr) answer = monitor_of(monitor);
        });
        return answer;
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> answer;
        runtime::run_on_main_blocking([&] {
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr) return;
            int count = gdk_display_get_n_monitors(display);
            for (int index = 0; index < count; ++index) {
                if (GdkMonitor* monitor = gdk_display_get_monitor(display, index))
                    answer.push_back(monitor_of(monitor));
            }
        });
        return answer;
    }

    void open_panel(const PanelConfig& config) override {
        auto impl = impl_.lock();
        if (!impl) throw Error("the desktop has gone");
        if (impl->find(config.label) != nullptr) throw Error("a window " + config.label + " exists already");
        GtkWidget* window = panels::new_window(config);
        impl->open_window(WindowConfig{config.label, config.page, config.title, config.width, config.height},
                          window);
    }

    bool move(const std::string& label, Point position) override {
        auto impl = impl_.lock();
        auto* window = impl ? impl->find(label) : nullptr;
        if (window == nullptr) return false;
        gtk_window_move(GTK_WINDOW(window->window), static_cast<gint>(position.x),
                        static_cast<gint>(position.y));
        return true;
    }

    bool show_panel(const std::string& label) override {
        auto* window = find_panel(label);
        if (window == nullptr) return false;
        panels::show(window->window);
        return true;
    }

    bool hide_panel(const std::string& label) override {
        auto* window = find_panel(label);
        if (window == nullptr) return false;
        panels::hide(window->window);
        return true;
    }

    void print(const std::string& label) override {
        auto impl = impl_.lock();
        if (!impl || impl->find(label) == nullptr) throw Error("there is no window " + label + " to print");
        // The print panel runs after the command has answered.
        runtime::post_main([weak = impl_, label] {
            auto current = weak.lock();
            if (!current) return;
            auto* window = current->find(label);
            if (window == nullptr) return;
            auto operation = glib::take(webkit_print_operation_new(window->view));
            webkit_print_operation_run_dialog(operation.get(), GTK_WINDOW(window->window));
        });
    }

private:
    static Monitor monitor_of(GdkMonitor* monitor) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        return Monitor{static_cast<double>(area.x), static_cast<double>(area.y),
                       static_cast<double>(area.width), static_cast<double>(area.height),
                       static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
    }

    Desktop::Impl::Window* find_panel(const std::string& label) {
        auto impl = impl_.lock();
        auto* window = impl ? impl->find(label) : nullptr;
        return window != nullptr && window->panel ? window : nullptr;
    }

    std::weak_ptr<Desktop::Impl> impl_;
};

}  // namespace

Desktop::Desktop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::start(App& app, std::shared_ptr<ipc::Dispatcher> dispatcher,
                                        const std::vector<std::string>& args) {
    if (!display_available()) throw Error("there is no display to open the window on");
    auto impl = std::make_shared<Impl>(app, std::move(dispatcher));
    impl->context = new_context();
    impl->register_schemes();

    std::weak_ptr<Impl> weak = impl;
    impl->plugin_context = std::make_unique<plugins::Context>(plugins::Context{
        app,
        deep_links(args),
        [weak]() -> GtkWindow* {
            auto current = weak.lock();
            if (!current) return nullptr;
            auto* window = current->find(current->main_config.label);
            return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
        },
        [weak](int code, bool restart) {
            if (auto current = weak.lock()) current->request_exit(code, restart);
        },
    });

    // Every event goes to every web view of the app, in the order emitted.
    impl->listener = app.listen([weak](const std::string& event, const nlohmann::ordered_json& payload) {
        runtime::post_main([weak, script = bridge::event_script(event, payload)] {
            if (auto current = weak.lock()) current->broadcast(script);
        });
    });

    app.set_windows(std::make_unique<ShellWindows>(weak));
    app.set_notifier(std::make_unique<desktop_notifier::DesktopNotifier>());
    clipboard::set_current(desktop_clipboard());
    opener::set_current(std::make_shared<opener::DesktopOpener>());

    impl->open_window(impl->main_config);
    return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

void Desktop::second_launch(const std::vector<std::string>& args, const std::string&) {
    auto links = deep_links(args);
    if (!links.empty()) impl_->app.emit("deep-link://new-url", links);

    if (auto* window = impl_->find(impl_->main_config.label)) {
        impl_->bring_back(*window);
        return;
    }
    log::warn(
        TARGET,
        "single-instance: a launch arrived while this process held the lock with no main window \xE2\x80\x94 "
        "rebuilding it (before this, the launch was swallowed silently)");
    try {
        auto& window = impl_->open_window(impl_->main_config);
        gtk_window_present(GTK_WINDOW(window.window));
    } catch (const std::exception& e) {
        log::error(TARGET, "single-instance: could not rebuild the main window: {}", e.what());
    }
}

void Desktop::request_restart() { impl_->request_exit(0, true); }

int Desktop::finish(char** argv) {
    if (impl_->restart) return restart_program(argv);
    return impl_->exit_code;
}

int restart_program(char** argv) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    log::error(SHELL_TARGET, "could not restart the program: {}", std::strerror(errno));
    return 1;
}

}  // namespace pelko::shell
