#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/keyed_lock.hpp"

// The transcript file of a channel, `channels/<channel id>/transcript.md` in a storage
// project: a header and one entry per message, rebuilt whole from the database and put in place
// under a name no other writer holds. Local channels and cloud project channels write it alike.
namespace pelko::transcript_file {

// What each message adds to the file: a comment line with its id, position, author kind, state
// and the message it answers, then its text without trailing white space.
struct Entry {
    std::string_view id;
    // The position in decimal, or "-" while the message has none.
    std::string_view seq;
    std::string_view author_type;
    std::string_view state;
    // None for a top-level message, written "-".
    std::optional<std::string_view> reply_to;
    std::string_view content;
};

// An entry's bytes besides its id and content, with room for long numbers and states.
inline constexpr std::size_t ENTRY_OVERHEAD = 120;

// Appends the entry: its marker line, then its content and two line feeds.
void append(std::string& text, const Entry& entry);

// The text without the white space at its end (Unicode white space, as a trim of the end does).
std::string_view without_trailing_white_space(std::string_view text);

// The one lock of a transcript path. A rewrite holds it from the read of the messages to the
// rename, so the file ends as the render of the newest read. Taken last of all ordered locks.
OrderedMutex& lock(const std::filesystem::path& path);

// Puts `text` at `path` through a private temporary file beside it and a rename, so readers see
// the old file or the new one whole. A failure throws an Error whose message is `write_step`
// (the temporary file could not be made or written) or `install_step` (it could not be closed
// or renamed into place), with the system's reason as its cause.
void install(const std::filesystem::path& path, std::string_view text, const char* write_step,
             const char* install_step);

}  // namespace pelko::transcript_file
