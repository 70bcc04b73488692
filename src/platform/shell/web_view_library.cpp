// The loader sees the library's plain names. Set before the first include, so that the build
// compiles this file alone: in a batch the header would already have been read with its macros.
#define PELKO_WEB_VIEW_LIBRARY_LOADER

#include <dlfcn.h>

#include <mutex>

#include "platform/services/desktop_library.hpp"
#include "platform/shell/web_view_library.hpp"
#include "util/error.hpp"

namespace pelko::shell {

namespace {

// The soname the headers belong to; the library brings its JavaScript engine and HTTP
// library with it, and a symbol lookup through its handle finds theirs too.
constexpr const char* LIBRARY = "libwebkit2gtk-4.1.so.0";

WebViewLibrary load() {
    void* handle = open_library(LIBRARY, RTLD_NOW | RTLD_LOCAL, "the web view library");
    WebViewLibrary library{};
#define PELKO_WEB_VIEW_LOAD(name) \
    library.name =                \
        reinterpret_cast<decltype(library.name)>(library_function(handle, #name, "the web view library"));
    PELKO_WEB_VIEW_FUNCTIONS(PELKO_WEB_VIEW_LOAD)
#undef PELKO_WEB_VIEW_LOAD
    return library;
}

}  // namespace

const WebViewLibrary& web_view_library() {
    static std::once_flag once;
    static WebViewLibrary library;
    std::call_once(once, [] { library = load(); });
    return library;
}

}  // namespace pelko::shell
