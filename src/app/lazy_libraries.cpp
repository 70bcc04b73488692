// The first call of a library the program loads on first use (see cmake/lazy_libraries.cmake,
// which writes the stubs and the tables below). Those libraries, with what only they bring in,
// were some forty of the eighty-odd objects the program loaded and half of its loading time, on
// the processors its database server starts on; a warm start calls none of them before its first
// answer.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct LazySymbol {
    std::uint32_t name;     // offset in pelko_lazy_names
    std::uint32_t library;  // number in pelko_lazy_sonames
};

}  // namespace

extern "C" {
extern const LazySymbol pelko_lazy_symbols[];
extern const std::uint32_t pelko_lazy_symbol_count;
extern const char pelko_lazy_names[];
extern const char pelko_lazy_sonames[];
extern void* pelko_lazy_slots[];
void* pelko_lazy_resolve(std::size_t index);
}

namespace {

constexpr std::uint32_t MAX_LIBRARIES = 32;
std::once_flag opened[MAX_LIBRARIES];
void* handles[MAX_LIBRARIES];

const char* soname(std::uint32_t library) {
    const char* name = pelko_lazy_sonames;
    for (std::uint32_t at = 0; at < library; ++at) name += std::strlen(name) + 1;
    return name;
}

// As the loader does for a library it cannot find at start: the program cannot go on without it.
[[noreturn]] void fail(const char* what, const char* name) {
    const char* reason = dlerror();
    std::fprintf(stderr, "tavlin: %s %s: %s\n", what, name, reason != nullptr ? reason : "not found");
    std::_Exit(127);
}

void* handle(std::uint32_t library) {
    std::call_once(opened[library], [library] {
        // In the global scope, as when it was linked.
        void* opened_library = dlopen(soname(library), RTLD_NOW | RTLD_GLOBAL);
        if (opened_library == nullptr) fail("could not load", soname(library));
        handles[library] = opened_library;
    });
    return handles[library];
}

}  // namespace

// Called by a stub's first call with its symbol's number; gives the function, which the stub's
// later calls jump to directly. Two threads may both resolve a symbol: they store the same address.
void* pelko_lazy_resolve(std::size_t index) {
    if (index >= pelko_lazy_symbol_count || pelko_lazy_symbols[index].library >= MAX_LIBRARIES) {
        char number[24];
        std::snprintf(number, sizeof number, "%zu", index);
        fail("has no lazily loaded function number", number);
    }
    const LazySymbol& symbol = pelko_lazy_symbols[index];
    const char* name = pelko_lazy_names + symbol.name;
    void* function = dlsym(handle(symbol.library), name);
    if (function == nullptr) fail("could not find the function", name);
    __atomic_store_n(&pelko_lazy_slots[index], function, __ATOMIC_RELEASE);
    return function;
}
