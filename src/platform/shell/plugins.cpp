#include "platform/shell/plugins.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "platform/services/desktop_library.hpp"
#include "platform/services/opener.hpp"
#include "util/error.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"

namespace pelko::shell::plugins {
namespace {

using nlohmann::json;

constexpr std::string_view WEBVIEW_TARGET = "webview";

// A command answered at once by a handler that returns its value or throws.
using Immediate = std::function<json(Context&, ipc::Call&)>;
// A command that keeps the invocation and answers later (dialogs, the clipboard).
using Deferred = std::function<void(Context&, ipc::Call&, ipc::Responder)>;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

log::Level level_from(int64_t level) {
    switch (level) {
        case 1:
            return log::Level::Trace;
        case 2:
            return log::Level::Debug;
        case 4:
            return log::Level::Warn;
        case 5:
            return log::Level::Error;
        default:
            return log::Level::Info;
    }
}

bool valid_event_name(std::string_view event) {
    if (event.empty()) return false;
    for (char c : event) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    }
    return true;
}

GtkMessageType message_kind(const std::optional<std::string>& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// What a file chooser owes its caller; it lives as long as the chooser does.
class ChooserAnswer {
public:
    ChooserAnswer(GtkNativeDialog* chooser, ipc::Responder respond, bool multiple)
        : chooser_(chooser), respond_(std::move(respond)), multiple_(multiple) {}
    ChooserAnswer(const ChooserAnswer&) = delete;
    ChooserAnswer& operator=(const ChooserAnswer&) = delete;
    // A chooser that went away without a response was cancelled. Its handlers (and this
    // answer) go when it is disposed, which may come before its reference was let go.
    ~ChooserAnswer() {
        give(nullptr);
        release();
    }

    void give(json answer) {
        if (!respond_) return;
        ipc::Responder respond = std::move(respond_);
        respond_ = nullptr;
        respond(ipc::Answer::success(std::move(answer)));
    }

    json chosen(GtkFileChooser* files) const {
        GSList* names = gtk_file_chooser_get_filenames(files);
        json chosen = json::array();
        for (GSList* item = names; item != nullptr; item = item->next) {
            chosen.push_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(names, g_free);
        if (multiple_) return chosen;
        return chosen.empty() ? json(nullptr) : chosen.front();
    }

    // Lets the chooser's reference go once the current signal has run to its end, so a
    // response that follows the hiding is still delivered. The last reference takes this
    // answer with it.
    void release() {
        if (released_) return;
        released_ = true;
        g_idle_add_full(
            G_PRIORITY_DEFAULT, +[](gpointer) { return G_SOURCE_REMOVE; }, chooser_, g_object_unref);
    }

private:
    GtkNativeDialog* chooser_;
    ipc::Responder respond_;
    bool multiple_;
    bool released_ = false;
};

// A modal message dialog; `respond` gets true when the user accepted it.
void run_message_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                        GtkMessageType kind, GtkButtonsType buttons, std::function<void(bool)> respond) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kind, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    glib::connect_owned(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                            auto* answer = static_cast<std::function<void(bool)>*>(data);
                            bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                            gtk_widget_destroy(GTK_WIDGET(self));
                            (*answer)(accepted);
                        }),
                        std::make_unique<std::function<void(bool)>>(std::move(respond)));
    gtk_widget_show(dialog);
}

void run_file_chooser(GtkWindow* parent, GtkFileChooserAction action, const std::string& title, bool multiple,
                      const std::optional<std::string>& default_path, ipc::Responder respond) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (default_path) {
        std::filesystem::path path(*default_path);
        if (std::filesystem::is_directory(path)) {
            gtk_file_chooser_set_current_folder(files, path.c_str());
        } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            if (path.has_parent_path())
                gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(files, path.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(files, path.c_str());
        }
    }
    answer_chooser(chooser, multiple, std::move(respond));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

const std::map<std::string, Immediate, std::less<>>& immediate_commands() {
    static const std::map<std::string, Immediate, std::less<>> commands = {
        {"plugin:opener|open_url",
         [](Context&, ipc::Call& call) {
             auto url = call.arg<std::string>("url");
             if (!opener_allows(url)) throw Error("Not allowed to open url " + url);
             opener::current().open_url(url);
             return json(nullptr);
         }},
        {"plugin:opener|open_path",
         [](Context&, ipc::Call& call) {
             opener::current().open_path(call.arg<std::string>("path"));
             return json(nullptr);
         }},
        {"plugin:opener|reveal_item_in_dir",
         [](Context&, ipc::Call& call) {
             opener::current().reveal(call.arg<std::string>("path"));
             return json(nullptr);
         }},
        {"plugin:log|log",
         [](Context&, ipc::Call& call) {
             auto level = level_from(call.arg<int64_t>("level"));
             auto message = call.arg<std::string>("message");
             if (log::enabled(level, WEBVIEW_TARGET)) log::write(level, WEBVIEW_TARGET, message);
             return json(nullptr);
         }},
        {"plugin:deep-link|get_current",
         [](Context& context, ipc::Call&) {
             if (context.launch_urls.empty()) return json(nullptr);
             return json(context.launch_urls);
         }},
        {"plugin:clipboard-manager|write_text",
         [](Context&, ipc::Call& call) {
             auto text = call.arg<std::string>("text");
             GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
             gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
             gtk_clipboard_store(clipboard);
             return json(nullptr);
         }},
        {"plugin:event|emit",
         [](Context& context, ipc::Call& call) {
             auto event = call.arg<std::string>("event");
             if (!valid_event_name(event))
                 throw Error("invalid event name `" + event +
                             "`: only letters, digits, '-', '/', ':' and '_' may be used");
             nlohmann::ordered_json payload;
             if (const auto* args = std::get_if<json>(&call.payload());
                 args != nullptr && args->is_object()) {
                 if (auto found = args->find("payload"); found != args->end()) payload = *found;
             }
             // The page's event reaches every listener of the back end, as an emitted one does.
             context.app.emit(event, payload);
             return json(nullptr);
         }},
        {"plugin:notification|notify",
         [](Context& context, ipc::Call& call) {
             auto title = call.arg<std::string>("title");
             auto body = call.opt_arg<std::string>("body").value_or("");
             notify::notify(context.app, title, body);
             return json(nullptr);
         }},
        {"plugin:notification|is_permission_granted", [](Context&, ipc::Call&) { return json(true); }},
        {"plugin:notification|request_permission", [](Context&, ipc::Call&) { return json("granted"); }},
        {"plugin:process|exit",
         [](Context& context, ipc::Call& call) {
             int code = static_cast<int>(call.opt_arg<int64_t>("code").value_or(0));
             // The answer goes out before the loop stops.
             runtime::post_main([&context, code] { context.request_exit(code, false); });
             return json(nullptr);
         }},
        {"plugin:process|restart",
         [](Context& context, ipc::Call&) {
             runtime::post_main([&context] { context.request_exit(0, true); });
             return json(nullptr);
         }},
    };
    return commands;
}

const std::map<std::string, Deferred, std::less<>>& deferred_commands() {
    static const std::map<std::string, Deferred, std::less<>> commands = {
        {"plugin:clipboard-manager|read_text",
         [](Context&, ipc::Call&, ipc::Responder respond) {
             auto waiting = std::make_unique<ipc::Responder>(std::move(respond));
             gtk_clipboard_request_text(
                 gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                 +[](GtkClipboard*, const gchar* text, gpointer data) {
                     auto answer = glib::reclaim<ipc::Responder>(data);
                     (*answer)(text != nullptr ? ipc::Answer::success(text)
                                               : ipc::Answer::failure("the clipboard holds no text"));
                 },
                 waiting.release());
         }},
        {"plugin:dialog|message",
         [](Context& context, ipc::Call& call, ipc::Responder respond) {
             auto text = call.arg<std::string>("message");
             auto title = call.opt_arg<std::string>("title").value_or("Tavlin");
             auto kind = call.opt_arg<std::string>("kind");
             run_message_dialog(context.parent(), title, text, message_kind(kind), GTK_BUTTONS_OK,
                                [respond](bool) { respond(ipc::Answer::success(nullptr)); });
         }},
        {"plugin:dialog|ask",
         [](Context& context, ipc::Call& call, ipc::Responder respond) {
             auto text = call.arg<std::string>("message");
             auto title = call.opt_arg<std::string>("title").value_or("Tavlin");
             auto kind = call.opt_arg<std::string>("kind");
             run_message_dialog(context.parent(), title, text, message_kind(kind), GTK_BUTTONS_YES_NO,
                                [respond](bool yes) { respond(ipc::Answer::success(yes)); });
         }},
        {"plugin:dialog|confirm",
         [](Context& context, ipc::Call& call, ipc::Responder respond) {
             auto text = call.arg<std::string>("message");
             auto title = call.opt_arg<std::string>("title").value_or("Tavlin");
             auto kind = call.opt_arg<std::string>("kind");
             run_message_dialog(context.parent(), title, text, message_kind(kind), GTK_BUTTONS_OK_CANCEL,
                                [respond](bool ok) { respond(ipc::Answer::success(ok)); });
         }},
        {"plugin:dialog|open",
         [](Context& context, ipc::Call& call, ipc::Responder respond) {
             bool directory = call.opt_arg<bool>("directory").value_or(false);
             bool multiple = call.opt_arg<bool>("multiple").value_or(false);
             auto title = call.opt_arg<std::string>("title").value_or(directory ? "Choose a folder" : "Open");
             run_file_chooser(
                 context.parent(),
                 directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, title,
                 multiple, call.opt_arg<std::string>("defaultPath"), std::move(respond));
         }},
        {"plugin:dialog|save",
         [](Context& context, ipc::Call& call, ipc::Responder respond) {
             auto title = call.opt_arg<std::string>("title").value_or("Save");
             run_file_chooser(context.parent(), GTK_FILE_CHOOSER_ACTION_SAVE, title, false,
                              call.opt_arg<std::string>("defaultPath"), std::move(respond));
         }},
    };
    return commands;
}

}  // namespace

bool is_plugin_command(std::string_view command) { return command.substr(0, 7) == "plugin:"; }

void answer_chooser(GtkFileChooserNative* chooser, bool multiple, ipc::Responder respond) {
    auto answer = std::make_unique<ChooserAnswer>(GTK_NATIVE_DIALOG(chooser), std::move(respond), multiple);
    // The answer is deleted with the chooser's handlers; `state` stays valid meanwhile.
    ChooserAnswer* state = answer.get();
    glib::connect_owned(chooser, "response",
                        G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                            auto* owed = static_cast<ChooserAnswer*>(data);
                            owed->give(response == GTK_RESPONSE_ACCEPT ? owed->chosen(GTK_FILE_CHOOSER(self))
                                                                       : json(nullptr));
                            owed->release();
                        }),
                        std::move(answer));
    g_signal_connect(chooser, "notify::visible",
                     G_CALLBACK(+[](GtkNativeDialog* self, GParamSpec*, gpointer data) {
                         if (!gtk_native_dialog_get_visible(self))
                             static_cast<ChooserAnswer*>(data)->release();
                     }),
                     state);
}

bool opener_allows(std::string_view url) {
    std::string text = lower(url.substr(0, 8));
    return text.rfind("https://", 0) == 0 || text.rfind("mailto:", 0) == 0;
}

void dispatch(Context& context, ipc::Invocation invocation) {
    if (auto found = immediate_commands().find(invocation.command); found != immediate_commands().end()) {
        const Immediate& handler = found->second;
        ipc::run_handler(
            context.app, [&](ipc::Call& call) { return handler(context, call); }, invocation);
        return;
    }
    if (auto found = deferred_commands().find(invocation.command); found != deferred_commands().end()) {
        ipc::Call call(context.app, invocation);
        try {
            found->second(context, call, invocation.respond);
        } catch (const std::exception& e) {
            invocation.respond(ipc::Answer::failure(e.what()));
        }
        return;
    }
    invocation.respond(ipc::Answer::failure(ipc::not_found(invocation.command)));
}

}  // namespace pelko::shell::plugins
