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
// `count` UUIDs of the time-ordered layout (version 7): the moment they are made, to a quarter of
// a microsecond, ahead of 62 random bits, and in ascending order among themselves. Rows written in
// bulk under such ids land at the end of the index of their key, where random ids would fall each
// on a page of their own anywhere in it. For row keys only: the time they are made can be read
// from them, and fewer of their bits are random.
std::vector<std::string> time_ordered_v7s(std::size_t count);

// The UUID the text spells in any usual form (hyphenated, 32 bare digits, braced or "urn:uuid:",
// either letter case), in canonical lower-case hyphenated form; none for anything else. The
// text is taken as it is: white space around it is not a UUID.
std::optional<std::string> parse(std::string_view text);

}  // namespace pelko::uuid
