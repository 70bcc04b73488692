#include "platform/shell/clipboard.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/services/desktop_library.hpp"
#include "util/error.hpp"
#include "util/glib.hpp"

namespace pelko::shell {
namespace {

// Targets that describe the selection or ask its owner to act, rather than forms of its content.
constexpr std::array<std::string_view, 7> META_TARGETS{
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION"};

std::string atom_name(GdkAtom atom) {
    auto name = glib::take(gdk_atom_name(atom));
    return name ? std::string(name.get()) : std::string();
}

// One read of every form: the targets first, then each target's data in turn.
struct Reading {
    GtkClipboard* clipboard;
    std::vector<std::string> targets;
    std::size_t next = 0;
    clipboard::Contents contents;
    std::function<void(clipboard::Contents)> done;

    static void start(std::unique_ptr<Reading> reading) {
        GtkClipboard* clipboard = reading->clipboard;
        gtk_clipboard_request_targets(
            clipboard,
            +[](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
                auto reading = glib::reclaim<Reading>(data);
                for (gint index = 0; atoms != nullptr && index < count; ++index) {
                    std::string name = atom_name(atoms[index]);
                    if (std::find(META_TARGETS.begin(), META_TARGETS.end(), name) == META_TARGETS.end())
                        reading->targets.push_back(std::move(name));
                }
                step(std::move(reading));
            },
            reading.release());
    }

    static void step(std::unique_ptr<Reading> reading) {
        if (reading->next == reading->targets.size()) {
            auto done = std::move(reading->done);
            done(std::move(reading->contents));
            return;
        }
        GdkAtom target = gdk_atom_intern(reading->targets[reading->next].c_str(), FALSE);
        GtkClipboard* clipboard = reading->clipboard;
        gtk_clipboard_request_contents(
            clipboard, target,
            +[](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
                auto reading = glib::reclaim<Reading>(data);
                std::string target = reading->targets[reading->next++];
                gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
                // A form the owner offers but then will not give is left out.
                if (length >= 0) {
                    const guchar* bytes = gtk_selection_data_get_data(selection);
                    reading->contents.push_back(clipboard::Item{
                        std::move(target), atom_name(gtk_selection_data_get_data_type(selection)),
                        gtk_selection_data_get_format(selection),
                        std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))});
                }
                step(std::move(reading));
            },
            reading.release());
    }
};

class DesktopClipboard final : public clipboard::Clipboard {
public:
    void read_all(std::function<void(clipboard::Contents)> done) override {
        Reading::start(std::make_unique<Reading>(Reading{get(), {}, 0, {}, std::move(done)}));
    }

    void write_text(const std::string& text) override {
        gtk_clipboard_set_text(get(), text.c_str(), static_cast<gint>(text.size()));
    }

    void write_all(clipboard::Contents contents) override {
        if (contents.empty()) {
            write_text("");
            return;
        }
        std::vector<GtkTargetEntry> entries;
        entries.reserve(contents.size());
        for (std::size_t index = 0; index < contents.size(); ++index) {
            entries.push_back(GtkTargetEntry{const_cast<gchar*>(contents[index].target.c_str()), 0,
                                             static_cast<guint>(index)});
        }
        // The forms stay with the clipboard until another owner takes it; GTK then clears them.
        auto owned = std::make_unique<clipboard::Contents>(std::move(contents));
        // The entries point into the moved vector's strings, which keep their buffers.
        bool taken =
            gtk_clipboard_set_with_data(
                get(), entries.data(), static_cast<guint>(entries.size()),
                +[](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
                    const auto& served = *static_cast<clipboard::Contents*>(data);
                    if (info >= served.size()) return;
                    const clipboard::Item& item = served[info];
                    gtk_selection_data_set(selection, gdk_atom_intern(item.type.c_str(), FALSE), item.format,
                                           reinterpret_cast<const guchar*>(item.data.data()),
                                           static_cast<gint>(item.data.size()));
                },
                +[](GtkClipboard*, gpointer data) { glib::destroy<clipboard::Contents>(data); },
                owned.get()) != FALSE;
        if (!taken) throw Error("the clipboard could not be taken");
        owned.release();
    }

private:
    static GtkClipboard* get() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
};

}  // namespace

std::shared_ptr<clipboard::Clipboard> desktop_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace pelko::shell
