#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "util/unique_fd.hpp"

// The "pelko-file" URI scheme: the front end loads files of a project's folder as
// pelko-file://localhost/<project id>/<path>. Every path is confined to the project's
// folder; the answer's content type comes from the file's extension.
namespace pelko::protocol {

// The origin the front end is served from; the only origin allowed to read the
// scheme's answers across origins.
inline constexpr std::string_view APP_ORIGIN = "tavlin://localhost";

// Bytes of an opened file that a response streams rather than holds.
struct FileSpan {
    UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set in place of `body` for a file too large to hold in memory; the descriptor
    // stays open until the last copy of the response and the last stream over it go.
    std::shared_ptr<const FileSpan> span;
};

struct ParsedPath {
    std::string project_id;  // the UUID, hyphenated and in lower case
    std::vector<std::string> segments;
};

// The project id and the percent-decoded segments of a request path; nothing when
// the id is not a UUID or a segment does not decode to UTF-8.
std::optional<ParsedPath> parse_path(std::string_view path);

// The canonical path of the file named by `segments` inside `project_folder`; nothing
// when a segment could step out of the folder, the file does not exist, or its real
// location (symbolic links followed) lies outside the folder.
std::optional<std::filesystem::path> safe_resolve(const std::string& project_folder,
                                                  const std::vector<std::string>& segments);

// How `open_beneath` walks the path: the kernel's own confined lookup, or one
// component at a time, which is what kernels without that lookup get.
enum class Walk { Kernel, ByComponent };

// Opens the file named by `segments` beneath the folder `root` (an absolute path) for
// reading, following no symbolic link at any step, the root's own components
// included. An empty descriptor with errno set when that fails: ELOOP or ENOTDIR for
// a link on the way, EXDEV for a way out of the root, EINVAL for a segment that is
// empty, ".", ".." or holds a slash.
UniqueFd open_beneath(const std::filesystem::path& root, const std::vector<std::string>& segments,
                      Walk walk = Walk::Kernel);

// A response with `code`, no headers and an empty body.
Response status(int code);

// The content type of a file, from its extension.
std::string mime_for(const std::filesystem::path& path);

// The number of bytes of the response's body: its span's or its `body`'s.
std::uint64_t body_length(const Response& response);

// A new stream over the response's body, which reads a span from its descriptor as
// the reader asks for it; the caller owns the reference.
GInputStream* open_body_stream(const Response& response);

// Serves one request path (the URI's path, "/" when it has none) with the request's
// "Range" header (empty when it has none). Blocks on the database and on opening the
// file; call it from a worker.
Response serve(App& app, std::string_view path, std::string_view range = {});

// Starts serving `path` on the worker pool and hands the response to `respond`
// exactly once, from a worker thread; returns at once.
void serve_async(App& app, std::string path, std::function<void(Response)> respond);
void serve_async(App& app, std::string path, std::string range, std::function<void(Response)> respond);

}  // namespace pelko::protocol
