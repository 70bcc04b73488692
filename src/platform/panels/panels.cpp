#include "platform/panels/panels.hpp"

#include "platform/services/desktop_library.hpp"
#include "util/error.hpp"

namespace pelko::panels {

GtkWidget* new_window(const App::Windows::PanelConfig& config) {
    GdkDisplay* display = gdk_display_get_default();
    // Wayland has no override-redirect windows and places no window where the client asks.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) throw Error("panels need an X11 display");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_resize(GTK_WINDOW(window), config.width, config.height);
    gtk_window_move(GTK_WINDOW(window), static_cast<gint>(config.position.x),
                    static_cast<gint>(config.position.y));
    return window;
}

void show(GtkWidget* window) {
    gtk_widget_show(window);
    // A window mapped earlier may since have been covered; raising needs no window manager.
    if (GdkWindow* native = gtk_widget_get_window(window)) gdk_window_raise(native);
}

void hide(GtkWidget* window) { gtk_widget_hide(window); }

}  // namespace pelko::panels
