#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

// Ownership of GLib values: every object, string, error and variant the code receives
// lives in a GPtr, and data handed to a C callback travels in a unique_ptr until GLib
// takes it with the destroy-notify that deletes it.
namespace pelko::glib {

// How a GPtr<T> lets go of its value: g_object_unref unless T is one of the kinds below.
template <class T>
struct Release {
    void operator()(T* object) const { g_object_unref(object); }
};
template <>
struct Release<char> {
    void operator()(char* text) const { g_free(text); }
};
template <>
struct Release<GError> {
    void operator()(GError* error) const { g_error_free(error); }
};
template <>
struct Release<GVariant> {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
template <>
struct Release<GBytes> {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
template <>
struct Release<GHashTable> {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

template <class T>
using GPtr = std::unique_ptr<T, Release<T>>;

// Takes the one reference (or the whole string) a GLib call handed over.
template <class T>
GPtr<T> take(T* value) {
    return GPtr<T>(value);
}

// An error's message, or `otherwise` when there is none.
inline std::string message_of(const GPtr<GError>& error, std::string otherwise) {
    return error ? std::string(error->message) : std::move(otherwise);
}

// The GDestroyNotify that deletes data handed over as a T.
template <class T>
void destroy(gpointer data) {
    delete static_cast<T*>(data);
}

// Takes back data a one-shot callback receives (one GLib calls exactly once and that has
// no destroy-notify of its own).
template <class T>
std::unique_ptr<T> reclaim(gpointer data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
}

// Connects `handler` to `signal` of `instance`; `data` belongs to the connection and is
// deleted when the handler is disconnected or the instance finalised.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback handler, std::unique_ptr<T> data,
                     GConnectFlags flags = GConnectFlags(0)) {
    return g_signal_connect_data(
        instance, signal, handler, data.release(), +[](gpointer owned, GClosure*) { destroy<T>(owned); },
        flags);
}

}  // namespace pelko::glib
