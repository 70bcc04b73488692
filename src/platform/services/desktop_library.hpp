/*
 * Turns two lists of function names into a table of pointers and then sends ordinary library calls
 * through it. The same lists are expanded twice, here into the fields of the struct and in the
 * loader into one symbol look-up for each field, so the two cannot drift apart. After the struct,
 * a macro for each listed name replaces the plain call with a read of its field through
 * desktop_library(), which fills the table on first use. The order matters: library headers first,
 * so the real declarations give the field types, then the struct, then the macros that hide those
 * names.
 */
#pragma once

// The desktop libraries, GTK and the notification library, loaded when the program first needs a
// display instead of when it starts, as the web view library is (platform/shell/web_view_library.hpp).
// The shell, its panels and the desktop notifier all call them, so the table stands below the three.
// They and what they bring (the X11 and Wayland clients, the accessibility bus, fonts and images) are
// about half the libraries of the program and of their symbols to bind at load, which a
// headless run and every start-up before the window would otherwise pay. Include this header
// after the libraries' own headers, in place of linking them: every name below then calls
// through the table, which is filled the first time it is asked for.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

namespace pelko::shell {

// X is a macro the user of the list passes in, applied once to each name. The loader's turns
// X(gtk_window_move) into a look-up of "gtk_window_move" stored in library.gtk_window_move. An
// entry must be a real exported function that the included headers declare: a header macro or
// inline function has no symbol to find. A name added here also needs its redirect below, or
// callers keep referring to the library's own symbol. One name the installed library lacks makes
// the whole load throw, not just calls to that function.
#define PELKO_GTK_FUNCTIONS(X)                        \
    X(gdk_atom_intern)                                \
    X(gdk_atom_name)                                  \
    X(gdk_device_get_position_double)                 \
    X(gdk_display_get_default)                        \
    X(gdk_display_get_default_seat)                   \
    X(gdk_display_get_monitor)                        \
    X(gdk_display_get_n_monitors)                     \
    X(gdk_display_get_primary_monitor)                \
    X(gdk_monitor_get_geometry)                       \
    X(gdk_monitor_get_scale_factor)                   \
    X(gdk_screen_get_rgba_visual)                     \
    X(gdk_seat_get_pointer)                           \
    X(gdk_window_raise)                               \
    X(gdk_x11_display_get_type)                       \
    X(gtk_clipboard_get)                              \
    X(gtk_clipboard_request_contents)                 \
    X(gtk_clipboard_request_targets)                  \
    X(gtk_clipboard_request_text)                     \
    X(gtk_clipboard_set_text)                         \
    X(gtk_clipboard_set_with_data)                    \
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
    X(gtk_selection_data_get_data)                    \
    X(gtk_selection_data_get_data_type)               \
    X(gtk_selection_data_get_format)                  \
    X(gtk_selection_data_get_length)                  \
    X(gtk_selection_data_set)                         \
    X(gtk_widget_destroy)                             \
    X(gtk_widget_get_screen)                          \
    X(gtk_widget_get_type)                            \
    X(gtk_widget_get_window)                          \
    X(gtk_widget_hide)                                \
    X(gtk_widget_set_app_paintable)                   \
    X(gtk_widget_set_visual)                          \
    X(gtk_widget_show)                                \
    X(gtk_widget_show_all)                            \
    X(gtk_window_deiconify)                           \
    X(gtk_window_get_type)                            \
    X(gtk_window_is_active)                           \
    X(gtk_window_move)                                \
    X(gtk_window_new)                                 \
    X(gtk_window_present)                             \
    X(gtk_window_resize)                              \
    X(gtk_window_set_accept_focus)                    \
    X(gtk_window_set_decorated)                       \
    X(gtk_window_set_default_size)                    \
    X(gtk_window_set_focus_on_map)                    \
    X(gtk_window_set_keep_above)                      \
    X(gtk_window_set_skip_pager_hint)                 \
    X(gtk_window_set_skip_taskbar_hint)               \
    X(gtk_window_set_title)                           \
    X(gtk_window_set_type_hint)

// Kept apart from the GTK list because these names are looked up in another library handle. Both
// lists still fill one table in one load, GTK first, so a missing notification library makes even
// the first GTK call throw, and a notification cannot be shown without GTK being loaded.
#define PELKO_NOTIFY_FUNCTIONS(X) \
    X(notify_init)                \
    X(notify_is_initted)          \
    X(notify_notification_new)    \
    X(notify_notification_show)

// Holds nothing but function pointers. The loader fills a local copy and hands it over only when
// every look-up has succeeded, so a failed load never leaves a half-filled table behind; as
// std::call_once does not count a call that threw, the next use tries again. The pointers stay
// valid because the library handles are never closed.
struct DesktopLibrary {
// Takes the pointer type from the header's declaration, so gtk_events_pending becomes a field of
// type gboolean (*)(void) and a wrong argument is still a compile error. The leading :: names the
// global function rather than the field of the same name. Inside decltype the function is only
// named, not used, so this creates no link dependency on the library.
#define PELKO_DESKTOP_FIELD(name) decltype(&::name) name;
    // The lists put no separator between their entries, so the field macro brings its own
    // semicolon.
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
// Looks the exact symbol name up with dlsym, which also searches the libraries the handle's
// library depends on; that is how the gdk_ names are found through the GTK handle. `what` only
// serves the error text, as in "GTK has no function gtk_window_move". The result is untyped: the
// caller casts it to the function's true type, and nothing checks that cast at run time.
void* library_function(void* handle, const char* name, const char* what);

}  // namespace pelko::shell

// The loader itself sees the plain names.
#ifndef PELKO_DESKTOP_LIBRARY_LOADER
// GTK declares this cast as an inline function, which would call the library's own type
// function; as a macro it asks the table instead.
#define GTK_NATIVE_DIALOG(object) \
    G_TYPE_CHECK_INSTANCE_CAST((object), GTK_TYPE_NATIVE_DIALOG, GtkNativeDialog)
// These macros take no parameters, so a name works both in a call and as a value passed as a
// callback. Write it bare: &name would give the address of the table's field, and ::name would no
// longer parse. The field name inside the expansion stays as it is, since a macro is not expanded
// again within itself. In the loader they would spoil the look-ups, because each name would be
// expanded before it is turned into a string.
#define gdk_atom_intern (::pelko::shell::desktop_library().gdk_atom_intern)
#define gdk_atom_name (::pelko::shell::desktop_library().gdk_atom_name)
#define gdk_device_get_position_double (::pelko::shell::desktop_library().gdk_device_get_position_double)
#define gdk_display_get_default (::pelko::shell::desktop_library().gdk_display_get_default)
#define gdk_display_get_default_seat (::pelko::shell::desktop_library().gdk_display_get_default_seat)
#define gdk_display_get_monitor (::pelko::shell::desktop_library().gdk_display_get_monitor)
#define gdk_display_get_n_monitors (::pelko::shell::desktop_library().gdk_display_get_n_monitors)
#define gdk_display_get_primary_monitor (::pelko::shell::desktop_library().gdk_display_get_primary_monitor)
#define gdk_monitor_get_geometry (::pelko::shell::desktop_library().gdk_monitor_get_geometry)
#define gdk_monitor_get_scale_factor (::pelko::shell::desktop_library().gdk_monitor_get_scale_factor)
#define gdk_screen_get_rgba_visual (::pelko::shell::desktop_library().gdk_screen_get_rgba_visual)
#define gdk_seat_get_pointer (::pelko::shell::desktop_library().gdk_seat_get_pointer)
#define gdk_window_raise (::pelko::shell::desktop_library().gdk_window_raise)
// Reached through GDK's X11 type checks and casts rather than by name. The symbol exists only in a
// GDK built with its X11 backend, and the load needs it even when the session runs on Wayland.
#define gdk_x11_display_get_type (::pelko::shell::desktop_library().gdk_x11_display_get_type)
#define gtk_clipboard_get (::pelko::shell::desktop_library().gtk_clipboard_get)
#define gtk_clipboard_request_contents (::pelko::shell::desktop_library().gtk_clipboard_request_contents)
#define gtk_clipboard_request_targets (::pelko::shell::desktop_library().gtk_clipboard_request_targets)
#define gtk_clipboard_request_text (::pelko::shell::desktop_library().gtk_clipboard_request_text)
#define gtk_clipboard_set_text (::pelko::shell::desktop_library().gtk_clipboard_set_text)
#define gtk_clipboard_set_with_data (::pelko::shell::desktop_library().gtk_clipboard_set_with_data)
#define gtk_clipboard_store (::pelko::shell::desktop_library().gtk_clipboard_store)
#define gtk_container_add (::pelko::shell::desktop_library().gtk_container_add)
// The _get_type entries serve the cast macros: GTK_CONTAINER(w) expands to a check against
// GTK_TYPE_CONTAINER, which calls this function. The preprocessor scans that expansion again and
// so applies the redirect. Using a cast for another widget type means adding its _get_type
// function to the list and here.
#define gtk_container_get_type (::pelko::shell::desktop_library().gtk_container_get_type)
#define gtk_dialog_add_button (::pelko::shell::desktop_library().gtk_dialog_add_button)
#define gtk_dialog_get_type (::pelko::shell::desktop_library().gtk_dialog_get_type)
#define gtk_dialog_run (::pelko::shell::desktop_library().gtk_dialog_run)
#define gtk_dialog_set_default_response (::pelko::shell::desktop_library().gtk_dialog_set_default_response)
#define gtk_events_pending (::pelko::shell::desktop_library().gtk_events_pending)
#define gtk_file_chooser_get_filenames (::pelko::shell::desktop_library().gtk_file_chooser_get_filenames)
#define gtk_file_chooser_get_type (::pelko::shell::desktop_library().gtk_file_chooser_get_type)
#define gtk_file_chooser_native_new (::pelko::shell::desktop_library().gtk_file_chooser_native_new)
// The space before the parenthesis, here the line break's indentation, keeps this a macro without
// parameters.
#define gtk_file_chooser_set_current_folder \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_current_folder)
#define gtk_file_chooser_set_current_name \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_current_name)
#define gtk_file_chooser_set_do_overwrite_confirmation \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_do_overwrite_confirmation)
#define gtk_file_chooser_set_filename (::pelko::shell::desktop_library().gtk_file_chooser_set_filename)
#define gtk_file_chooser_set_select_multiple \
    (::pelko::shell::desktop_library().gtk_file_chooser_set_select_multiple)
// Two failures can meet here: FALSE means that GTK could not open a display, while a library that
// cannot be loaded throws Error if this call is the one that fills the table.
#define gtk_init_check (::pelko::shell::desktop_library().gtk_init_check)
#define gtk_main_iteration (::pelko::shell::desktop_library().gtk_main_iteration)
// The field's type keeps the trailing "..." of the declaration, so the format's arguments pass
// through the pointer unchanged.
#define gtk_message_dialog_new (::pelko::shell::desktop_library().gtk_message_dialog_new)
// GTK_TYPE_NATIVE_DIALOG calls this, and so the cast macro above does too. GTK_IS_NATIVE_DIALOG is
// still GTK's inline function, compiled against the plain name, and would need a macro of its own
// before use.
#define gtk_native_dialog_get_type (::pelko::shell::desktop_library().gtk_native_dialog_get_type)
#define gtk_native_dialog_get_visible (::pelko::shell::desktop_library().gtk_native_dialog_get_visible)
#define gtk_native_dialog_set_modal (::pelko::shell::desktop_library().gtk_native_dialog_set_modal)
#define gtk_native_dialog_show (::pelko::shell::desktop_library().gtk_native_dialog_show)
#define gtk_selection_data_get_data (::pelko::shell::desktop_library().gtk_selection_data_get_data)
#define gtk_selection_data_get_data_type (::pelko::shell::desktop_library().gtk_selection_data_get_data_type)
#define gtk_selection_data_get_format (::pelko::shell::desktop_library().gtk_selection_data_get_format)
#define gtk_selection_data_get_length (::pelko::shell::desktop_library().gtk_selection_data_get_length)
#define gtk_selection_data_set (::pelko::shell::desktop_library().gtk_selection_data_set)
#define gtk_widget_destroy (::pelko::shell::desktop_library().gtk_widget_destroy)
#define gtk_widget_get_screen (::pelko::shell::desktop_library().gtk_widget_get_screen)
#define gtk_widget_get_type (::pelko::shell::desktop_library().gtk_widget_get_type)
#define gtk_widget_get_window (::pelko::shell::desktop_library().gtk_widget_get_window)
#define gtk_widget_hide (::pelko::shell::desktop_library().gtk_widget_hide)
#define gtk_widget_set_app_paintable (::pelko::shell::desktop_library().gtk_widget_set_app_paintable)
#define gtk_widget_set_visual (::pelko::shell::desktop_library().gtk_widget_set_visual)
#define gtk_widget_show (::pelko::shell::desktop_library().gtk_widget_show)
#define gtk_widget_show_all (::pelko::shell::desktop_library().gtk_widget_show_all)
#define gtk_window_deiconify (::pelko::shell::desktop_library().gtk_window_deiconify)
#define gtk_window_get_type (::pelko::shell::desktop_library().gtk_window_get_type)
#define gtk_window_is_active (::pelko::shell::desktop_library().gtk_window_is_active)
#define gtk_window_move (::pelko::shell::desktop_library().gtk_window_move)
#define gtk_window_new (::pelko::shell::desktop_library().gtk_window_new)
#define gtk_window_present (::pelko::shell::desktop_library().gtk_window_present)
#define gtk_window_resize (::pelko::shell::desktop_library().gtk_window_resize)
#define gtk_window_set_accept_focus (::pelko::shell::desktop_library().gtk_window_set_accept_focus)
#define gtk_window_set_decorated (::pelko::shell::desktop_library().gtk_window_set_decorated)
#define gtk_window_set_default_size (::pelko::shell::desktop_library().gtk_window_set_default_size)
#define gtk_window_set_focus_on_map (::pelko::shell::desktop_library().gtk_window_set_focus_on_map)
#define gtk_window_set_keep_above (::pelko::shell::desktop_library().gtk_window_set_keep_above)
#define gtk_window_set_skip_pager_hint (::pelko::shell::desktop_library().gtk_window_set_skip_pager_hint)
#define gtk_window_set_skip_taskbar_hint (::pelko::shell::desktop_library().gtk_window_set_skip_taskbar_hint)
#define gtk_window_set_title (::pelko::shell::desktop_library().gtk_window_set_title)
#define gtk_window_set_type_hint (::pelko::shell::desktop_library().gtk_window_set_type_hint)
// Calling this loads the library if need be but does not replace its own set-up: filling the table
// only finds the functions, and libnotify must still be initialised before a notification is
// shown.
#define notify_init (::pelko::shell::desktop_library().notify_init)
#define notify_is_initted (::pelko::shell::desktop_library().notify_is_initted)
#define notify_notification_new (::pelko::shell::desktop_library().notify_notification_new)
#define notify_notification_show (::pelko::shell::desktop_library().notify_notification_show)
#endif
