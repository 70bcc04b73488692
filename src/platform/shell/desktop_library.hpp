#pragma once

// The desktop libraries, GTK and the notification library, loaded when the program first needs a
// display instead of when it starts, as the web view library is (web_view_library.hpp). They and
// what they bring (the X11 and Wayland clients, the accessibility bus, fonts and images) are
// about half the libraries of the program and of their symbols to bind at load, which a
// headless run and every start-up before the window would otherwise pay. Include this header
// after the libraries' own headers, in place of linking them: every name below then calls
// through the table, which is filled the first time it is asked for.

#include <gtk/gtk.h>
#include <libnotify/notify.h>

namespace pelko::shell {

#define PELKO_GTK_FUNCTIONS(X)                        \
    X(gtk_clipboard_get)                              \
    X(gtk_clipboard_request_text)                     \
    X(gtk_clipboard_set_text)                         \
    X(gtk_clipboard_store)                            \
    X(gtk_container_add)                              \
    X(gtk_container_get_type)                         \
    X(gtk_dialog_add_button)                          \
    X(gtk_dialog_get_type)                            \
    X(gtk_dialog_run)                                 \
    X(gtk_dialog_set_default_response)                \
    X(gtk_events_pending)                             \
    X(gtk_file_chooser_get_filenames)                 \
    X(gtk_file_chooser_get_type)                      \
    X(gtk_file_chooser_native_new)                    \
    X(gtk_file_chooser_set_current_folder)            \
    X(gtk_file_chooser_set_current_name)              \
    X(gtk_file_chooser_set_do_overwrite_confirmation) \
    X(gtk_file_chooser_set_filename)                  \
    X(gtk_file_chooser_set_select_multiple)           \
    X(gtk_init_check)                                 \
    X(gtk_main_iteration)                             \
    X(gtk_message_dialog_new)                         \
    X(gtk_native_dialog_get_type)                     \
    X(gtk_native_dialog_get_visible)                  \
    X(gtk_native_dialog_set_modal)                    \
    X(gtk_native_dialog_show)                         \
    X(gtk_widget_destroy)                             \
    X(gtk_widget_get_type)                            \
    X(gtk_widget_show)                                \
    X(gtk_widget_show_all)                            \
    X(gtk_window_deiconify)                           \
    X(gtk_window_get_type)                            \
    X(gtk_window_is_active)                           \
    X(gtk_window_new)                                 \
    X(gtk_window_present)                             \
    X(gtk_window_set_default_size)                    \
    X(gtk_window_set_keep_above)                      \
    X(gtk_window_set_title)

#define PELKO_NOTIFY_FUNCTIONS(X) \
    X(notify_init)                \
    X(notify_is_initted)          \
    X(notify_notification_new)    \
    X(notify_notification_show)

struct DesktopLibrary {
#define PELKO_DESKTOP_FIELD(name) decltype(&::name) name;
    PELKO_GTK_FUNCTIONS(PELKO_DESKTOP_FIELD)
    PELKO_NOTIFY_FUNCTIONS(PELKO_DESKTOP_FIELD)
#undef PELKO_DESKTOP_FIELD
};

// The table, loading the libraries on first use; throws Error when one cannot be loaded or
// lacks a function.
const DesktopLibrary& desktop_library();

// What both loaders share: a library opened for the life of the process (throws Error naming
// `what` when it cannot be), and one of its functions (throws Error when it has none).
void* open_library(const char* soname, int flags, const char* what);
void* library_function(void* handle, const char* name, const char* what);

}  // namespace pelko::shell

// The loader itself sees the plain names.
#ifndef PELKO_DESKTOP_LIBRARY_LOADER
// GTK declares this cast as an inline function, which would call the library's own type
// function; as a macro it asks the table instead.
#define GTK_NATIVE_DIALOG(object) \
    G_TYPE_CHECK_INSTANCE_CAST((object), GTK_TYPE_NATIVE_DIALOG, GtkNativeDialog)
#define gtk_clipboard_get (::pelko::shell::desktop_library().gtk_clipboard_get)
#define gtk_clipboard_request_text (::pelko::shell::desktop_library().gtk_clipboard_request_text)
#define gtk_clipboard_set_text (::pelko::shell::desktop_library().gtk_clipboard_set_text)
#define gtk_clipboard_store (::pelko::shell::desktop_library().gtk_clipboard_store)
#define gtk_container_add (::pelko::shell::desktop_library().gtk_container_add)
#define gtk_container_get_type (::pelko::shell::desktop_library().gtk_container_get_type)
#define gtk_dialog_add_button (::pelko::shell::desktop_library().gtk_dialog_add_button)
#define gtk_dialog_get_type (::pelko::shell::desktop_library().gtk_dialog_get_type)
#define gtk_dialog_run (::pelko::shell::desktop_library().gtk_dialog_run)
#define gtk_dialog_set_default_response (::pelko::shell::desktop_library().gtk_dialog_set_default_response)
#define gtk_events_pending (::pelko::shell::desktop_library().gtk_events_pending)
#define gtk_file_chooser_get_filenames (::pelko::shell::desktop_library().gtk_file_chooser_get_filenames)
#define gtk_file_chooser_get_type (::pelko::shell::desktop_library().gtk_file_chooser_get_type)
#define gtk_file_chooser_native_new (::pelko::shell::desktop_library().gtk_file_chooser_native_new)
#define gtk_file_chooser_set_current_folder \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_current_folder)
#define gtk_file_chooser_set_current_name \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_current_name)
#define gtk_file_chooser_set_do_overwrite_confirmation \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_do_overwrite_confirmation)
#define gtk_file_chooser_set_filename (::pelko::shell::desktop_library().gtk_file_chooser_set_filename)
#define gtk_file_chooser_set_select_multiple \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_select_multiple)
#define gtk_init_check (::pelko::shell::desktop_library().gtk_init_check)
#define gtk_main_iteration (::pelko::shell::desktop_library().gtk_main_iteration)
#define gtk_message_dialog_new (::pelko::shell::desktop_library().gtk_message_dialog_new)
#define gtk_native_dialog_get_type (::pelko::shell::desktop_library().gtk_native_dialog_get_type)
#define gtk_native_dialog_get_visible (::pelko::shell::desktop_library().gtk_native_dialog_get_visible)
#define gtk_native_dialog_set_modal (::pelko::shell::desktop_library().gtk_native_dialog_set_modal)
#define gtk_native_dialog_show (::pelko::shell::desktop_library().gtk_native_dialog_show)
#define gtk_widget_destroy (::pelko::shell::desktop_library().gtk_widget_destroy)
#define gtk_widget_get_type (::pelko::shell::desktop_library().gtk_widget_get_type)
#define gtk_widget_show (::pelko::shell::desktop_library().gtk_widget_show)
#define gtk_widget_show_all (::pelko::shell::desktop_library().gtk_widget_show_all)
#define gtk_window_deiconify (::pelko::shell::desktop_library().gtk_window_deiconify)
#define gtk_window_get_type (::pelko::shell::desktop_library().gtk_window_get_type)
#define gtk_window_is_active (::pelko::shell::desktop_library().gtk_window_is_active)
#define gtk_window_new (::pelko::shell::desktop_library().gtk_window_new)
#define gtk_window_present (::pelko::shell::desktop_library().gtk_window_present)
#define gtk_window_set_default_size (::pelko::shell::desktop_library().gtk_window_set_default_size)
#define gtk_window_set_keep_above (::pelko::shell::desktop_library().gtk_window_set_keep_above)
#define gtk_window_set_title (::pelko::shell::desktop_library().gtk_window_set_title)
#define notify_init (::pelko::shell::desktop_library().notify_init)
#define notify_is_initted (::pelko::shell::desktop_library().notify_is_initted)
#define notify_notification_new (::pelko::shell::desktop_library().notify_notification_new)
#define notify_notification_show (::pelko::shell::desktop_library().notify_notification_show)
#endif
