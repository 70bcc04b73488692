#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"

// The "pelko-file" URI scheme: the front end loads files of a project's folder as
// pelko-file://localhost/<project id>/<path>. Every path is confined to the project's
// folder; the answer's content type comes from the file's extension.
namespace pelko::protocol {

// The origin the front end is served from; the only origin allowed to read the
// scheme's answers across origins.
inline constexpr std::string_view APP_ORIGIN = "tavlin://localhost";

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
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

// A response with `code`, no headers and an empty body.
Response status(int code);

// The content type of a file, from its extension.
std::string mime_for(const std::filesystem::path& path);

// Serves one request path (the URI's path, "/" when it has none). Blocks on the
// database and on the file read; call it from a worker.
Response serve(App& app, std::string_view path);

// Starts serving `path` on the worker pool and hands the response to `respond`
// exactly once, from a worker thread; returns at once.
void serve_async(App& app, std::string path, std::function<void(Response)> respond);

}  // namespace pelko::protocol
