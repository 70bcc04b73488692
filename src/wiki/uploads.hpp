#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/db.hpp"
#include "wiki/records.hpp"

// Files that reach a project from outside the editor, stored as ordinary project files:
// uploads under a readable name in "uploads/", assets by content in "attachments/". Each is
// created exclusively, so a name taken in between is never written over.
namespace pelko::wiki {

// Uploads and assets take at most this many bytes (25 MiB).
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 26'214'400;

// An upload stored as a project file.
struct MaterializedUpload {
    std::filesystem::path abs_path;
    // Relative to the folder it was stored in ("uploads/...").
    std::string home_rel_path;
    // Relative to the folder of the project that holds it.
    std::string rel_path;
    std::string project_id;
};

// Stores the bytes as "uploads/<stem>-<first 6 hex of SHA-256>.<ext>" below `folder` (12 hex
// digits when that name holds other bytes) and answers that path; the same name and bytes
// converge on the file already there. Touches neither the index nor the repository. Throws
// "empty file", "file too large ({n} bytes; max 26214400)", "upload name collision for {name}".
std::string write_upload_at(const std::filesystem::path& folder, std::string_view bytes,
                            std::string_view name);

// Stores an upload in the project's folder, committed and indexed.
MaterializedUpload materialize_upload_for_project(const db::Pool& pool, const std::string& project_id,
                                                  std::string_view bytes, std::string_view name);

// Stores an upload in a home project's folder inside its storage project, committed and
// indexed there.
MaterializedUpload materialize_upload_for_home_project(const db::Pool& pool,
                                                       const std::string& home_project_id,
                                                       std::string_view bytes, std::string_view name);

// Tells the front end of a stored upload: "file-changed" with its project and its path there.
// An event nobody can take is dropped.
void emit_upload_changed(App& app, const MaterializedUpload& upload);

// Stores the bytes of a data URL (standard Base64 after the first ","; what comes before it
// is not looked at) as an upload, emits "file-changed" and answers the stored file's absolute
// path. The target is the home project's folder when one is given, else the workspace's
// personal Space, else its "Personal" project. Tested in this order: "invalid data url"
// without a comma, the decoder's refusal, "no upload target (missing project or workspace)",
// then the upload's own checks.
std::filesystem::path agent_save_upload(App& app, const db::Pool& pool, std::string_view data_url,
                                        std::string_view filename,
                                        const std::optional<std::string>& home_project_id,
                                        const std::optional<std::string>& workspace_id);

// Stores the bytes as "attachments/<SHA-256>.<ext>" in the project, committed and indexed, and
// answers that path; an existing file of that name stays as it is. `ext` is trimmed, stripped
// of leading dots and lower-cased, and must be one of the accepted kinds ("unsupported file
// type: .{ext}", tested before the size).
std::string write_asset(const db::Pool& pool, const std::string& project_id, std::string_view bytes,
                        std::string_view ext);

// The project whose folder holds the absolute `path` most deeply, and the path below it; none
// for a relative path, a project folder itself or a path outside every project.
std::optional<LocatedProjectFile> upload_locate(const db::Pool& pool, const std::filesystem::path& path);

}  // namespace pelko::wiki
