#include "app/lib.hpp"

// Linked into the tests and the benchmarks: their processes reach the areas through the same
// seams as the program, so the areas are connected before main runs. Every seam keeps its
// registrations in a function-local static, which makes this safe during static start-up.
namespace {
[[maybe_unused]] const bool AREAS_CONNECTED = (pelko::lib::connect_areas(), true);
}  // namespace
