/*
 * Turns the attachment and upload references in a thread's recent messages into file paths on this
 * machine. The references are gathered first, each one once, and then resolved against the folder
 * of the thread's home project. An upload gets a path only when its file is already there, while
 * an attachment is looked up in attachment_uploads and otherwise downloaded, written into the
 * project and recorded in that table for the next call. An attachment that cannot be fetched stays
 * in the result without a path.
 */
#include "team/attachments.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "formats/wiki.hpp"
#include "util/error.hpp"
#include "wiki/uploads.hpp"

namespace pelko::agent {

namespace {

// Where an earlier write stored the attachment in this folder, when that file is still there.
std::optional<fs::path> stored_upload(const db::Pool& pool, const fs::path& folder, const std::string& id) {
    try {
        db::Result result = pool.acquire()->exec(
            R"(select rel_path from attachment_uploads where attachment_id = $1)", {db::param(id)});
        if (result.rows() == 0) return std::nullopt;
        const fs::path path = folder / result.text(0, 0);
        // The row alone is not enough: the file may have been moved or deleted since, and the
        // empty result then makes the caller download it again.
        if (has_metadata(path)) return path;
    } catch (const std::exception&) {
        // The attachment is downloaded again and lands on the same name.
    }
    return std::nullopt;
}

// Each stage has its own catch because the failures weigh differently: without the bytes or the
// written file there is no path to give, but a missing table row still leaves a usable file.
std::optional<fs::path> download_into_home_project(
    const db::Pool& pool, const std::string& home_project_id, const AttachmentRef& ref,
    const std::function<void(const watcher::FileChangedEvent&)>& file_changed) {
    team::DownloadedAttachment download;
    try {
        download = team::download_message_attachment(ref.id);
    } catch (const std::exception& e) {
        std::cerr << "attachment " << ref.id << " download failed: " << full_message(e) << '\n';
        return std::nullopt;
    }
    wiki::MaterializedUpload upload;
    try {
        upload = wiki::materialize_upload_for_home_project(pool, home_project_id, download.bytes, ref.label);
    } catch (const std::exception& e) {
        std::cerr << "attachment " << ref.id << " materialize failed: " << full_message(e) << '\n';
        return std::nullopt;
    }
    try {
        // There is one row per attachment, so a later write for the same id moves it to the newest
        // home project and path. stored_upload joins rel_path to the home folder, which is why
        // home_rel_path is stored and not upload.rel_path.
        pool.acquire()->exec(
            R"(insert into attachment_uploads (attachment_id, home_project_id, rel_path) values ($1, $2, $3) on conflict (attachment_id) do update set home_project_id = $2, rel_path = $3)",
            {db::param(ref.id), db::param(home_project_id), db::param(upload.home_rel_path)});
    } catch (const std::exception&) {
        // A lost row only costs a download at a later start, which lands on the same file.
    }
    if (file_changed) file_changed(watcher::FileChangedEvent{upload.project_id, upload.rel_path});
    return upload.abs_path;
}

}  // namespace

std::vector<ResolvedAttachment> resolve_attachment_refs(
    const db::Pool& pool, const AgentThreadRow& thread,
    const std::function<void(const watcher::FileChangedEvent&)>& file_changed) {
    std::vector<AttachmentRef> attachments;
    std::vector<UploadRef> uploads;
    for (const std::string& text : recent_messages(pool, thread)) {
        for (AttachmentRef& ref : collect_attachment_refs(text)) {
            // An id named in three messages gives one entry, with the label of its first mention,
            // and so at most one download.
            const bool seen = std::any_of(attachments.begin(), attachments.end(),
                                          [&](const AttachmentRef& taken) { return taken.id == ref.id; });
            if (!seen) attachments.push_back(std::move(ref));
        }
        for (UploadRef& ref : collect_upload_refs(text)) {
            const bool seen = std::any_of(uploads.begin(), uploads.end(), [&](const UploadRef& taken) {
                return taken.rel_path == ref.rel_path;
            });
            if (!seen) uploads.push_back(std::move(ref));
        }
    }
    if (attachments.empty() && uploads.empty()) return {};

    std::vector<ResolvedAttachment> resolved;
    const std::optional<std::string> home_project_id = home_project_id_of(pool, thread);
    // Without a home project there is no folder to look in or write to: attachments come back
    // without paths and uploads are left out.
    if (!home_project_id) {
        for (AttachmentRef& ref : attachments) resolved.push_back({std::move(ref), std::nullopt});
        return resolved;
    }
    std::optional<fs::path> folder;
    try {
        folder = wiki::home_project_folder(pool, *home_project_id);
    } catch (const std::exception&) {
        // Uploads then have no path; attachments are still written, which resolves the folder again.
    }
    for (UploadRef& upload : uploads) {
        std::optional<fs::path> path;
        // The path has to be built before the next statement, which moves rel_path into the ref.
        if (folder && has_metadata(*folder / upload.rel_path)) path = *folder / upload.rel_path;
        resolved.push_back(
            {AttachmentRef{std::move(upload.label), std::move(upload.rel_path)}, std::move(path)});
    }
    for (AttachmentRef& ref : attachments) {
        std::optional<fs::path> path = folder ? stored_upload(pool, *folder, ref.id) : std::nullopt;
        if (!path) path = download_into_home_project(pool, *home_project_id, ref, file_changed);
        resolved.push_back({std::move(ref), std::move(path)});
    }
    return resolved;
}

}  // namespace pelko::agent
