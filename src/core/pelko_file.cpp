#include "core/pelko_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <new>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "util/glib.hpp"
#include "util/hex.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::protocol {
namespace {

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
        if (hex::value(digits[i]) < 0) return std::nullopt;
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

// Files up to this size are answered from memory; larger ones are streamed from their
// descriptor, so no request holds more than this much of a file at once.
constexpr std::uint64_t HELD_LIMIT = std::uint64_t{1} << 20;

bool plain_name(const std::string& segment) {
    // A NUL would cut the name short at the system call and name another file.
    return !segment.empty() && segment != "." && segment != ".." &&
           segment.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Closing a descriptor on the way out must not change the errno of the failed open.
UniqueFd failed_open(UniqueFd& still_open) {
    int error = errno;
    still_open.reset();
    errno = error;
    return UniqueFd();
}

int kernel_open(int folder, const char* path, int flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
}

// The root itself is opened without links too, so a folder on its way that became a
// link after the path was checked cannot carry the lookup elsewhere.
UniqueFd kernel_beneath(const std::filesystem::path& root, const std::vector<std::string>& segments,
                        int flags) {
    UniqueFd folder(
        kernel_open(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS));
    if (!folder) return folder;
    std::string relative;
    for (const auto& segment : segments) {
        if (!relative.empty()) relative.push_back('/');
        relative += segment;
    }
    UniqueFd file(kernel_open(folder.get(), relative.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    if (!file) return failed_open(folder);
    return file;
}

// One step at a time from "/": each folder on the way is opened as a folder without
// following a link (a link there answers ENOTDIR), and the file with O_NOFOLLOW.
UniqueFd walk_beneath(const std::filesystem::path& root, const std::vector<std::string>& segments,
                      int flags) {
    std::vector<std::string> names;
    for (const auto& part : root.relative_path()) {
        if (!part.empty()) names.push_back(part.string());
    }
    names.insert(names.end(), segments.begin(), segments.end());
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        UniqueFd next(
            ::openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failed_open(folder);
        folder = std::move(next);
    }
    UniqueFd file(::openat(folder.get(), names.back().c_str(), flags | O_NOFOLLOW));
    if (!file) return failed_open(folder);
    return file;
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

// The canonical project folder and the canonical file inside it; nothing as for
// safe_resolve.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> resolve_inside(
    const std::string& project_folder, const std::vector<std::string>& segments) {
    if (segments.empty() || !std::all_of(segments.begin(), segments.end(), plain_name)) return std::nullopt;
    std::filesystem::path joined(project_folder);
    for (const auto& segment : segments) joined /= segment;
    std::error_code error;
    auto file = std::filesystem::canonical(joined, error);
    if (error) return std::nullopt;
    auto folder = std::filesystem::canonical(project_folder, error);
    if (error) return std::nullopt;
    if (!inside(file, folder)) return std::nullopt;
    return std::pair{folder, file};
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A decimal number; one too large for 64 bits reads as the largest there is.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

struct Wanted {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The part of a file of `size` bytes that a "Range" header asks for. A header that
// does not parse, or that asks for several ranges at once, is ignored and the whole
// file is answered, as HTTP allows.
Wanted wanted_range(std::string_view header, std::uint64_t size) {
    const Wanted whole{Wanted::Whole, 0, size};
    std::string_view text = trim(header);
    if (text.size() < 5 || g_ascii_strncasecmp(text.data(), "bytes", 5) != 0) return whole;
    text = trim(text.substr(5));
    if (text.empty() || text.front() != '=') return whole;
    text = text.substr(1);
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return whole;
    std::string_view first_text = trim(text.substr(0, dash));
    std::string_view last_text = trim(text.substr(dash + 1));
    if (first_text.empty()) {
        // The last so many bytes.
        auto suffix = number(last_text);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {Wanted::Unsatisfiable};
        std::uint64_t length = std::min(*suffix, size);
        return {Wanted::Part, size - length, length};
    }
    auto first = number(first_text);
    if (!first) return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto asked = number(last_text);
        if (!asked || *asked < *first) return whole;
        last = std::min(*asked, last);
    }
    if (*first >= size) return {Wanted::Unsatisfiable};
    return {Wanted::Part, *first, last - *first + 1};
}

// Up to `length` bytes from `offset`; fewer when the file has shrunk since.
std::optional<std::string> read_held(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string content(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n =
            ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

// Opens the resolved file again beneath the canonical folder, so that whatever was
// swapped in since the check is met by the open itself, and answers what it found.
Response open_and_answer(const std::filesystem::path& root, const std::filesystem::path& file,
                         const std::string& range) {
    std::vector<std::string> relative;
    for (const auto& part : file.lexically_relative(root)) relative.push_back(part.string());
    UniqueFd fd = open_beneath(root, relative);
    if (!fd) {
        // A link or a missing name met on the way is the confinement's refusal;
        // anything else (no permission, a socket) is a file that cannot be read.
        bool refused = errno == ELOOP || errno == ENOTDIR || errno == EXDEV || errno == ENOENT;
        return status(refused ? 403 : 404);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return status(404);
    auto size = static_cast<std::uint64_t>(info.st_size);
    Wanted wanted = range.empty() ? Wanted{Wanted::Whole, 0, size} : wanted_range(range, size);
    if (wanted.kind == Wanted::Unsatisfiable) {
        Response refusal = status(416);
        refusal.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return refusal;
    }

    Response response;
    response.status = 200;
    response.headers = {{"Content-Type", mime_for(file)},
                        {"Access-Control-Allow-Origin", std::string(APP_ORIGIN)}};
    if (wanted.kind == Wanted::Part) {
        response.status = 206;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(wanted.offset) + "-" +
                                                           std::to_string(wanted.offset + wanted.length - 1) +
                                                           "/" + std::to_string(size));
    }
    if (wanted.length <= HELD_LIMIT) {
        auto bytes = read_held(fd.get(), wanted.offset, wanted.length);
        if (!bytes) return status(404);
        response.body = std::move(*bytes);
    } else {
        response.span =
            std::make_shared<const FileSpan>(FileSpan{std::move(fd), wanted.offset, wanted.length});
    }
    return response;
}

// A stream over a FileSpan that reads at its own offset with pread, so streams over
// one descriptor never disturb each other; GIO runs its reads on its worker threads.
struct PelkoFileSpanStream {
    GInputStream parent_instance;
    std::shared_ptr<const FileSpan> span;
    std::uint64_t done;
};

struct PelkoFileSpanStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PelkoFileSpanStream, pelko_file_span_stream, G_TYPE_INPUT_STREAM)

gssize pelko_file_span_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                   GError** error) {
    auto* self = reinterpret_cast<PelkoFileSpanStream*>(stream);
    const FileSpan& span = *self->span;
    std::uint64_t left = span.length - self->done;
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>({left, count, G_MAXSSIZE}));
    if (wanted == 0) return 0;
    while (true) {
        if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
        ssize_t n = ::pread(span.file.get(), buffer, wanted, static_cast<off_t>(span.offset + self->done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot read the file: %s",
                        g_strerror(code));
            return -1;
        }
        // The length was promised to the reader up front; ending quietly would hand it
        // a short file as if it were whole.
        if (n == 0) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                                "the file shrank while it was read");
            return -1;
        }
        self->done += static_cast<std::uint64_t>(n);
        return n;
    }
}

void pelko_file_span_stream_finalize(GObject* object) {
    reinterpret_cast<PelkoFileSpanStream*>(object)->span.~shared_ptr();
    G_OBJECT_CLASS(pelko_file_span_stream_parent_class)->finalize(object);
}

void pelko_file_span_stream_class_init(PelkoFileSpanStreamClass* type) {
    G_OBJECT_CLASS(type)->finalize = pelko_file_span_stream_finalize;
    G_INPUT_STREAM_CLASS(type)->read_fn = pelko_file_span_stream_read;
}

void pelko_file_span_stream_init(PelkoFileSpanStream* self) {
    new (&self->span) std::shared_ptr<const FileSpan>();
    self->done = 0;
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
        std::string decoded = percent::decode(piece);
        if (!unicode::is_valid_utf8(decoded)) return std::nullopt;
        parsed.segments.push_back(std::move(decoded));
    }
    return parsed;
}

std::optional<std::filesystem::path> safe_resolve(const std::string& project_folder,
                                                  const std::vector<std::string>& segments) {
    auto resolved = resolve_inside(project_folder, segments);
    if (!resolved) return std::nullopt;
    return resolved->second;
}

UniqueFd open_beneath(const std::filesystem::path& root, const std::vector<std::string>& segments,
                      Walk walk) {
    if (!root.is_absolute() || segments.empty() ||
        !std::all_of(segments.begin(), segments.end(), plain_name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // Not blocking on open keeps a pipe from waiting for a writer; it is refused later.
    constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (walk == Walk::Kernel) {
        UniqueFd file = kernel_beneath(root, segments, FLAGS);
        if (file || errno != ENOSYS) return file;
    }
    return walk_beneath(root, segments, FLAGS);
}

Response status(int code) { return Response{code, {}, {}, {}}; }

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

std::uint64_t body_length(const Response& response) {
    return response.span ? response.span->length : response.body.size();
}

GInputStream* open_body_stream(const Response& response) {
    if (response.span) {
        auto* stream =
            static_cast<PelkoFileSpanStream*>(g_object_new(pelko_file_span_stream_get_type(), nullptr));
        stream->span = response.span;
        return G_INPUT_STREAM(stream);
    }
    auto bytes = glib::take(g_bytes_new(response.body.data(), response.body.size()));
    return g_memory_input_stream_new_from_bytes(bytes.get());
}

Response serve(App& app, std::string_view path, std::string_view range) {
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
    auto resolved = resolve_inside(folder, parsed->segments);
    if (!resolved) return status(403);

    auto promise = std::make_shared<std::promise<Response>>();
    auto answer = promise->get_future();
    runtime::spawn_blocking([promise, resolved = std::move(*resolved), range = std::string(range)] {
        try {
            promise->set_value(open_and_answer(resolved.first, resolved.second, range));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    try {
        return answer.get();
    } catch (const std::exception&) {
        // The blocking task itself failed.
        return status(404);
    }
}

void serve_async(App& app, std::string path, std::function<void(Response)> respond) {
    serve_async(app, std::move(path), std::string(), std::move(respond));
}

void serve_async(App& app, std::string path, std::string range, std::function<void(Response)> respond) {
    runtime::spawn([&app, path = std::move(path), range = std::move(range), respond = std::move(respond)] {
        Response response;
        try {
            response = serve(app, path, range);
        } catch (const std::exception&) {
            response = status(500);
        }
        respond(std::move(response));
    });
}

}  // namespace pelko::protocol
