#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::uuid {

// A random (version 4) UUID in its canonical lower-case form. Throws Error when the system's
// random source fails.
std::string random_v4();
// `count` of them, from one draw of the random source, which costs much more than the bytes it
// gives for each call.
std::vector<std::string> random_v4s(std::size_t count);

// The UUID the text spells in any usual form (hyphenated, 32 bare digits, braced or "urn:uuid:",
// either letter case), in canonical lower-case hyphenated form; none for anything else. The
// text is taken as it is: white space around it is not a UUID.
std::optional<std::string> parse(std::string_view text);

}  // namespace pelko::uuid
