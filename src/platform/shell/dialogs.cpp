#include <gtk/gtk.h>

#include "core/runtime.hpp"
#include "platform/services/desktop_library.hpp"
#include "platform/shell/shell.hpp"

namespace pelko::shell {
namespace {

constexpr gint SHOW_REPORT = 1;
constexpr gint QUIT = 2;

}  // namespace

bool fatal_dialog(const std::string& text, bool has_report) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tavlin could not start");
    if (has_report) gtk_dialog_add_button(GTK_DIALOG(dialog), "Show Report", SHOW_REPORT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", QUIT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), QUIT);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return has_report && response == SHOW_REPORT;
}

void message_dialog(const std::string& title, const std::string& text) {
    runtime::run_on_main_blocking([&] {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    });
}

}  // namespace pelko::shell
