// The one function of the formatting library that the `tavlin` command's objects call, compiled
// here from the library's header-only form, so the command needs no shared formatting library,
// and through it no shared C++ runtime, at its start. A call the objects gain later that this
// does not cover would link the shared library back, and with it a second C++ runtime beside the
// one linked in; the command's test of what it loads fails then.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace {
// Taking its address has the inline definition emitted here, where the linker finds it first.
[[maybe_unused]] std::string (*volatile const keep_vformat)(fmt::string_view, fmt::format_args) = &fmt::vformat;
}  // namespace
