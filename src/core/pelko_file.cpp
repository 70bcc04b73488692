#include "core/pelko_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <future>
#include <memory>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "util/unique_fd.hpp"

namespace pelko::protocol {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' that is not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Whether the bytes are UTF-8; unlike GLib's check, a NUL byte is a valid character.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int more = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xe ? 2 : (lead >> 3) == 0x1e ? 3 : 0;
        if (more == 0 || text.size() - i <= static_cast<std::size_t>(more)) return false;
        std::uint32_t code = lead & (0x3f >> more);
        for (int k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
        if (code < SMALLEST[more] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// The UUID in its hyphenated lower-case form; the simple, braced and URN forms are
// accepted too.
std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() == 45 && g_ascii_strncasecmp(text.data(), "urn:uuid:", 9) == 0) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_value(digits[i]) < 0) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(g_ascii_tolower(digits[i]));
    }
    return out;
}

// The project's folder: its own root path when it has one, else its workspace's root
// joined with its slug. Throws when either row cannot be read.
std::string project_root(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"sql(
        select p.root_path, w.root_path, p.slug
        from projects p
        join workspaces w on w.id = p.workspace_id
        where p.id = $1::uuid
    )sql";
    auto lease = pool.acquire();
    auto rows = lease->exec(SQL, {db::param(project_id)});
    if (rows.rows() == 0) throw Error("no project with id " + project_id);
    if (auto own = rows.get(0, 0)) return *own;
    return (std::filesystem::path(rows.text(0, 1)) / rows.text(0, 2)).string();
}

// The whole content of a regular file; nothing for a folder, a device, a pipe or a
// file that cannot be read. A pipe is opened without waiting for a writer.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> chunk;
    while (true) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return content;
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

}  // namespace

std::optional<ParsedPath> parse_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    std::string_view id_text = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);

    auto id = parse_uuid(id_text);
    if (!id) return std::nullopt;
    ParsedPath parsed{*id, {}};
    while (!rest.empty()) {
        auto next = rest.find('/');
        std::string_view piece = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        if (piece.empty()) continue;
        std::string decoded = percent_decode(piece);
        if (!valid_utf8(decoded)) return std::nullopt;
        parsed.segments.push_back(std::move(decoded));
    }
    return parsed;
}

std::optional<std::filesystem::path> safe_resolve(const std::string& project_folder,
                                                  const std::vector<std::string>& segments) {
    if (segments.empty()) return std::nullopt;
    std::filesystem::path joined(project_folder);
    for (const auto& segment : segments) {
        // A NUL would cut the name short at the system call and name another file.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return std::nullopt;
        }
        joined /= segment;
    }
    std::error_code error;
    auto file = std::filesystem::canonical(joined, error);
    if (error) return std::nullopt;
    auto folder = std::filesystem::canonical(project_folder, error);
    if (error) return std::nullopt;
    if (!inside(file, folder)) return std::nullopt;
    return file;
}

Response status(int code) { return Response{code, {}, {}}; }

std::string mime_for(const std::filesystem::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"xml", "application/xml; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"pdf", "application/pdf"},
        {"wasm", "application/wasm"},
    };
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    // A name whose only dot is its first character (".env") has no extension.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = g_ascii_tolower(c);
    for (const auto& [known, type] : TABLE) {
        if (extension == known) return std::string(type);
    }
    return "application/octet-stream";
}

Response serve(App& app, std::string_view path) {
    auto parsed = parse_path(path.empty() ? std::string_view("/") : path);
    if (!parsed) return status(404);
    auto state = app.try_state<AppState>();
    // The setup hook places the pool before the first window exists; a request that
    // still finds none is told to come back.
    if (!state) return status(503);

    std::string folder;
    try {
        folder = project_root(state->pool, parsed->project_id);
    } catch (const std::exception&) {
        return status(404);
    }
    auto file = safe_resolve(folder, parsed->segments);
    if (!file) return status(403);

    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto content = promise->get_future();
    runtime::spawn_blocking([promise, file = *file] { promise->set_value(read_regular_file(file)); });
    std::optional<std::string> bytes;
    try {
        bytes = content.get();
    } catch (const std::exception&) {
        // The blocking task itself failed.
        return status(404);
    }
    if (!bytes) return status(404);

    Response response;
    response.status = 200;
    response.headers = {{"Content-Type", mime_for(*file)},
                        {"Access-Control-Allow-Origin", std::string(APP_ORIGIN)}};
    response.body = std::move(*bytes);
    return response;
}

void serve_async(App& app, std::string path, std::function<void(Response)> respond) {
    runtime::spawn([&app, path = std::move(path), respond = std::move(respond)] {
        Response response;
        try {
            response = serve(app, path);
        } catch (const std::exception&) {
            response = status(500);
        }
        respond(std::move(response));
    });
}

}  // namespace pelko::protocol
