#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelko::uuid {

// A random (version 4) UUID in its canonical lower-case form. Throws Error when the system's
// random source fails.
std::string random_v4();

// The UUID the text spells in any usual form (hyphenated, 32 bare digits, braced or "urn:uuid:",
// either letter case), in canonical lower-case hyphenated form; none for anything else. The
// text is taken as it is: white space around it is not a UUID.
std::optional<std::string> parse(std::string_view text);

}  // namespace pelko::uuid
