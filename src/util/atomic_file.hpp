#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Whole-file reads and replacements for files the user may be reading or editing at the same
// time: a replacement goes through a new file beside the old one, so a reader (the file watcher
// among them) sees either the old content or the new, never half of either.
namespace pelko::atomic_file {

// The file's bytes. A file that cannot be opened or read throws an Error "read {path}" with the
// system's reason.
std::string read_contents(const std::filesystem::path& path);

// Puts `bytes` at `path` by writing a private temporary file in the same folder and renaming it
// over the path. A regular file there keeps its permission bits; a new file, or one standing in
// for a symbolic link, gets 0644. A link at the path is replaced, never written through. On any
// failure (a short write, a failing close, the rename) the temporary file is removed, the old
// file is left as it was, and an Error "write {path}" with the system's reason is thrown.
void replace_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelko::atomic_file
