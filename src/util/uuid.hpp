#pragma once

#include <string>

namespace pelko::uuid {

// A random (version 4) UUID in its canonical lower-case form. Throws Error when the system's
// random source fails.
std::string random_v4();

}  // namespace pelko::uuid
