#pragma once

#include <git2.h>

#include <filesystem>
#include <string_view>

// What decides whether libgit2's content filters can change a file's bytes on their way into or
// out of a repository. They only convert line endings (core.autocrlf, or the text, eol and crlf
// attributes) and expand $Id$ (the ident attribute), and this program registers none of its own;
// where no setting and no attributes file can name a path, each filter passes the content through
// unchanged, and the callers skip libgit2's attribute lookup of every file, which is a large share
// of writing or staging many files.
namespace pelko::git {

// Whether `path` names an attributes file (git compares the name without case on some systems).
bool is_attributes_file(std::string_view path);

// True unless the path is plainly absent: a folder that cannot be read counts as holding it.
bool may_exist(const std::filesystem::path& path);

// Whether the configuration sets `name` to anything but false (a value that is no boolean counts).
bool config_set_true(git_config& config, const char* name);

// Whether nothing the repository as a whole or the user's configuration holds can make a filter
// apply: core.autocrlf unset or false, no core.attributesfile, no system or user attributes file,
// no info/attributes, no attributes file among the entries of `index`. The attributes files that
// may stand untracked in the folders of the work tree are the caller's to look for.
bool filters_pass_through(git_repository& repo, git_config& config, git_index& index);

}  // namespace pelko::git
