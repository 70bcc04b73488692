// The loader sees the libraries' plain names. Set before the first include, so that the build
// compiles this file alone: in a batch the header would already have been read with its macros.
#define PELKO_DESKTOP_LIBRARY_LOADER

#include "platform/services/desktop_library.hpp"

#include <dlfcn.h>

#include <mutex>

#include "util/error.hpp"

namespace pelko::shell {

namespace {

constexpr const char* GTK = "libgtk-3.so.0";
constexpr const char* NOTIFY = "libnotify.so.4";

DesktopLibrary load() {
    // In the global scope, as when it was linked: the modules GTK loads itself find it there.
    void* gtk = open_library(GTK, RTLD_NOW | RTLD_GLOBAL, "GTK");
    void* notify = open_library(NOTIFY, RTLD_NOW | RTLD_LOCAL, "the notification library");
    DesktopLibrary library{};
#define PELKO_DESKTOP_LOAD(handle, what, name) \
    library.name = reinterpret_cast<decltype(library.name)>(library_function(handle, #name, what));
#define PELKO_GTK_LOAD(name) PELKO_DESKTOP_LOAD(gtk, "GTK", name)
#define PELKO_NOTIFY_LOAD(name) PELKO_DESKTOP_LOAD(notify, "the notification library", name)
    PELKO_GTK_FUNCTIONS(PELKO_GTK_LOAD)
    PELKO_NOTIFY_FUNCTIONS(PELKO_NOTIFY_LOAD)
#undef PELKO_NOTIFY_LOAD
#undef PELKO_GTK_LOAD
#undef PELKO_DESKTOP_LOAD
    return library;
}

}  // namespace

void* open_library(const char* soname, int flags, const char* what) {
    // The handle stays open for the life of the process: windows come and go, the library stays.
    void* handle = dlopen(soname, flags);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw Error(std::string(what) + " could not be loaded", {reason != nullptr ? reason : soname});
    }
    return handle;
}

void* library_function(void* handle, const char* name, const char* what) {
    void* function = dlsym(handle, name);
    if (function == nullptr) throw Error(std::string(what) + " has no function " + name);
    return function;
}

const DesktopLibrary& desktop_library() {
    static std::once_flag once;
    static DesktopLibrary library;
    std::call_once(once, [] { library = load(); });
    return library;
}

}  // namespace pelko::shell
