/*
 * Stores uploaded bytes in a project under names that carry a content hash, and finds which
 * project a path on disk belongs to. Uploads go through write_upload_at, which keeps a readable
 * stem and settles name clashes, while write_asset names the file by its hash alone and accepts
 * listed extensions only. The materialize functions and write_asset resolve the project for
 * writing before they touch the disk, and report the file to the watcher once it is written.
 * agent_save_upload decodes a data URL, picks the target and then emits an event.
 */
#include "wiki/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "index/watch.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "wiki/context.hpp"
#include "wiki/tree.hpp"

namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

// Entries are lower case and without a dot, the form normalize_extension produces. Only
// write_asset consults this list; uploads keep whatever extension they have.
constexpr std::array<std::string_view, 23> ASSET_EXTENSIONS = {
    "png", "jpg", "jpeg", "gif",  "webp", "mp3", "wav",  "m4a", "ogg",  "mp4", "mov", "webm",
    "pdf", "txt", "csv",  "json", "zip",  "doc", "docx", "xls", "xlsx", "ppt", "pptx"};

Error os_error(int code) {
    return Error(std::error_code(code, std::generic_category()).message(), Error::Origin::Io);
}

// Accepts sizes from 1 up to and including MAX_UPLOAD_BYTES.
void check_size(std::string_view bytes) {
    if (bytes.empty()) throw Error("empty file");
    if (bytes.size() > MAX_UPLOAD_BYTES) {
        throw Error("file too large (" + std::to_string(bytes.size()) + " bytes; max " +
                    std::to_string(MAX_UPLOAD_BYTES) + ")");
    }
}

// A folder that already exists is no error. Failures are rethrown as Error with the Io origin, not
// as a filesystem exception.
void make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error.message(), Error::Origin::Io);
}

// Creates the file with the bytes, only when no entry of any kind has its name. False: the
// name is taken. A failed write takes the name back, so no partial file is left behind.
bool create_exclusive(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the check and the creation one step, so two writers cannot both get the name.
    // It also fails with EEXIST on a symbolic link, even a dangling one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw os_error(errno);
    }
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop continues from the count reached so far.
    while (written < bytes.size()) {
        ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // The code is saved first because closing and unlinking can overwrite errno. A write
            // that returns 0 sets no errno, so it is reported as EIO.
            int code = count < 0 ? errno : EIO;
            fd.reset();
            ::unlink(path.c_str());
            throw os_error(code);
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// The bytes of a regular file at the path, never through a link; none when unreadable.
std::optional<std::string> read_regular(const fs::path& path) {
    struct ::stat info {};
    // lstat describes the link itself, so a link to a regular file is turned down here.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    try {
        return atomic_file::read_contents(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The upload folder below `folder` must be a folder of its own: bytes stored through a link
// would land outside the project, where nothing commits them.
void require_unlinked_uploads(const fs::path& folder, const std::string& rel) {
    if (watcher::passes_through_link(folder, "uploads")) throw Error("invalid path: " + rel);
}

// With stem "plan", extension "pdf" and a hash starting 3fa9c1, six digits give
// "uploads/plan-3fa9c1.pdf".
std::string upload_rel(const std::string& stem, const std::optional<std::string>& extension,
                       const std::string& hash, std::size_t digits) {
    std::string rel = "uploads/" + stem + "-" + hash.substr(0, digits);
    if (extension) rel += "." + *extension;
    return rel;
}

bool is_asset_extension(std::string_view ext) {
    return std::find(ASSET_EXTENSIONS.begin(), ASSET_EXTENSIONS.end(), ext) != ASSET_EXTENSIONS.end();
}

std::string normalize_extension(std::string_view ext) {
    std::string clean = text::trimmed(ext);
    // For text made only of dots the search returns npos, and the min turns that into the full
    // size, so everything is erased. The empty result is then refused by is_asset_extension.
    // "..PNG" becomes "png".
    clean.erase(0, std::min(clean.find_first_not_of('.'), clean.size()));
    std::transform(clean.begin(), clean.end(), clean.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return clean;
}

// Standard Base64 with its "=" padding required; no white space, and no bits left over in
// the last character, so one text decodes to one byte string only.
std::string decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) throw Error("invalid base64 length " + std::to_string(text.size()));
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // Only the symbols before the padding are decoded. "TQ==" passes with length 4 and hands over
    // "TQ", while a bare "TQ" already fails the length check.
    return base64::decode_symbols(text.substr(0, text.size() - padding), base64::Alphabet::Standard);
}

}  // namespace

// Returns the path relative to folder. Storing the same bytes again under the same name returns
// the existing file instead of making a second one.
std::string write_upload_at(const fs::path& folder, std::string_view bytes, std::string_view name) {
    check_size(bytes);
    const std::string clean = sanitize_upload_name(name);
    std::string stem = clean;
    std::optional<std::string> extension;
    const std::size_t dot = clean.rfind('.');
    // The dot must have text on both sides to split off an extension. A cleaned name "Plan.PDF"
    // gives "Plan" and "pdf", ".env" stays whole as the stem, and "notes." loses its final dot.
    if (dot != std::string::npos && dot != 0 && dot + 1 != clean.size()) {
        stem = clean.substr(0, dot);
        extension = clean.substr(dot + 1);
        std::transform(extension->begin(), extension->end(), extension->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    } else {
        while (!stem.empty() && stem.back() == '.') stem.pop_back();
    }
    const std::string hash = sha256_hex(bytes);
    // Six digits keep names short. Twelve are tried only when the short name is held by something
    // other than these bytes.
    for (std::size_t digits : {6U, 12U}) {
        const std::string rel = upload_rel(stem, extension, hash, digits);
        // Must come before make_folders, which would accept a link to a directory as an existing
        // folder.
        require_unlinked_uploads(folder, rel);
        make_folders(folder / "uploads");
        const fs::path path = folder / rel;
        if (create_exclusive(path, bytes)) return rel;
        // An entry that is no readable regular file yields no value, which never equals the bytes,
        // so it counts as a collision.
        if (read_regular(path) == bytes) return rel;
    }
    throw Error("upload name collision for " + std::string(name));
}

MaterializedUpload materialize_upload_for_project(const db::Pool& pool, const std::string& project_id,
                                                  std::string_view bytes, std::string_view name) {
    WriteCtx write = resolve_for_write(pool, project_id);
    const std::string rel = write_upload_at(write.ctx.root, bytes, name);
    watcher::process_change(pool, write.ctx.workspace, write.author, workspace_rel(write.ctx, rel));
    // The relative path appears twice because here the project that stores the file is also the
    // one it is named from. The home variant below fills these two with different values.
    return MaterializedUpload{write.ctx.root / rel, rel, rel, write.ctx.project.id};
}

// For a home slug "alpha", home_rel might be "uploads/plan-3fa9c1.pdf" and rel
// "alpha/uploads/plan-3fa9c1.pdf". The result carries the id of the storage project, to which rel
// belongs, not the id of the home project.
MaterializedUpload materialize_upload_for_home_project(const db::Pool& pool,
                                                       const std::string& home_project_id,
                                                       std::string_view bytes, std::string_view name) {
    const WikiProject storage = storage_project(pool, home_project_id);
    const std::string slug = home_project_slug(pool, home_project_id);
    // The storage project is checked before the disk is touched: a referenced folder, or a home
    // folder that is a link, must not receive bytes that nothing would commit.
    WriteCtx write = resolve_for_write(pool, storage.id);
    const fs::path folder = writable_path(write.ctx, slug + "/uploads");
    // write_upload_at adds "uploads/" itself, so it gets the parent of the folder just checked.
    const std::string home_rel = write_upload_at(folder.parent_path(), bytes, name);
    const std::string rel = slug + "/" + home_rel;
    watcher::process_change(pool, write.ctx.workspace, write.author, workspace_rel(write.ctx, rel));
    return MaterializedUpload{folder.parent_path() / home_rel, home_rel, rel, write.ctx.project.id};
}

// Sending the event is best effort: the file is already stored, so a failure here must not fail
// the upload.
void emit_upload_changed(App& app, const MaterializedUpload& upload) {
    try {
        app.emit("file-changed", watcher::FileChangedEvent{upload.project_id, upload.rel_path}.to_json());
    } catch (const std::exception&) {
        // The caller's answer names the stored file as well.
    }
}

// A home project takes precedence when both ids are given. The workspace is used only without one,
// and then its personal space project receives the file.
fs::path agent_save_upload(App& app, const db::Pool& pool, std::string_view data_url,
                           std::string_view filename, const std::optional<std::string>& home_project_id,
                           const std::optional<std::string>& workspace_id) {
    const std::size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) throw Error("invalid data url");
    // Everything after the first comma is decoded as Base64; the part before it is not consulted.
    const std::string bytes = decode_base64(data_url.substr(comma + 1));
    MaterializedUpload upload;
    if (home_project_id) {
        upload = materialize_upload_for_home_project(pool, *home_project_id, bytes, filename);
    } else if (workspace_id) {
        std::optional<workspace::Project> target = personal_space_project(pool, *workspace_id);
        // The personal space project is looked up first, and ensure_project is called only when
        // the lookup finds none.
        if (!target) {
            target = workspace::ensure_project(pool, *workspace_id, workspace::PERSONAL_NAME,
                                               workspace::PERSONAL_SLUG);
        }
        upload = materialize_upload_for_project(pool, target->id, bytes, filename);
    } else {
        throw Error("no upload target (missing project or workspace)");
    }
    emit_upload_changed(app, upload);
    return upload.abs_path;
}

// The extension and size are checked before the project is resolved, so a refused file leaves
// nothing on disk. Equal bytes with the same extension share one file, whatever they were called
// before.
std::string write_asset(const db::Pool& pool, const std::string& project_id, std::string_view bytes,
                        std::string_view ext) {
    const std::string extension = normalize_extension(ext);
    if (!is_asset_extension(extension)) throw Error("unsupported file type: ." + extension);
    check_size(bytes);
    WriteCtx write = resolve_for_write(pool, project_id);
    const std::string rel = "attachments/" + sha256_hex(bytes) + "." + extension;
    const fs::path path = writable_path(write.ctx, rel);
    make_folders(path.parent_path());
    // An existing file of this name already holds these bytes (the name is their hash).
    create_exclusive(path, bytes);
    // This runs even when the file was already there and nothing new was written.
    watcher::process_change(pool, write.ctx.workspace, write.author, workspace_rel(write.ctx, rel));
    return rel;
}

// Compares path components only and does not look at the disk, so the file need not exist and
// links are not resolved.
std::optional<LocatedProjectFile> upload_locate(const db::Pool& pool, const fs::path& path) {
    static constexpr std::string_view SQL =
        R"(select p.id, p.root_path, p.slug, w.root_path from projects p join workspaces w on w.id = p.workspace_id)";
    if (!path.is_absolute()) return std::nullopt;
    // The lambda ends the lease before the rows are walked, so the connection is not held during
    // the comparison.
    db::Result rows = [&] {
        db::Lease connection = pool.acquire();
        return connection->exec(SQL);
    }();
    std::optional<LocatedProjectFile> best;
    std::size_t best_depth = 0;
    for (int row = 0; row < rows.rows(); ++row) {
        const std::optional<std::string> own_root = rows.get(row, 1);
        // A project with a root of its own lives there; otherwise its folder is the workspace root
        // joined with its slug.
        const fs::path folder = own_root && !own_root->empty()
                                    ? fs::path(*own_root)
                                    : fs::path(rows.text(row, 3)) / rows.text(row, 2);
        auto part = path.begin();
        std::size_t depth = 0;
        bool inside = true;
        for (const fs::path& component : folder) {
            // A trailing "/" of a stored folder is no component of its own.
            if (component.empty()) continue;
            // Comparing whole components keeps "/w/app" from matching "/w/app2/x.md", which a
            // plain text prefix would accept.
            if (part == path.end() || *part != component) {
                inside = false;
                break;
            }
            ++part;
            ++depth;
        }
        // Reaching the end of the path here means it names the project folder itself, not a file
        // within it.
        if (!inside || part == path.end()) continue;
        fs::path rest;
        for (; part != path.end(); ++part) {
            if (!part->empty()) rest /= *part;
        }
        std::string rel = unicode::decode_lossy(rest.native());
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (rel.empty()) continue;
        // The deepest folder wins, so nested projects resolve to the inner one. For
        // "/w/app/docs/a.md", a project at "/w/app" has depth 3, counting the root, and one at
        // "/w/app/docs" has depth 4, so the answer is the latter with "a.md". On equal depth the
        // earlier row stays.
        if (!best || depth > best_depth) {
            best = LocatedProjectFile{rows.text(row, 0), rel};
            best_depth = depth;
        }
    }
    return best;
}

}  // namespace pelko::wiki
