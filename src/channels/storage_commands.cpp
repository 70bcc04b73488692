/*
 * Serves the front end's commands for a home project's storage: two look the storage project up by
 * id, two store an uploaded file in it. Uploads arrive as raw bytes with their details in headers,
 * so the helpers here check the body's kind, the home project, the sign-in and the file name
 * before anything is written. The write itself is left to the wiki upload code, and a change event
 * follows it.
 */
#include <strings.h>

#include <cstdint>

#include "channels/storage.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "util/percent.hpp"
#include "wiki/uploads.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::channels {

namespace {

// The home project and the file name are required by both upload commands, the attachment id only
// by channel_attachment_materialize.
constexpr const char* HOME_PROJECT_HEADER = "x-upload-home-project";
constexpr const char* ATTACHMENT_ID_HEADER = "x-upload-attachment-id";
constexpr const char* FILENAME_HEADER = "x-upload-filename";

db::Pool main_pool(ipc::Call& call) { return call.state<AppState>("state")->pool; }

// A header counts only when its value is visible ASCII and tabs, as a header value on the
// wire must be; anything else reads as a missing header. Names match in any case.
std::string header(const ipc::Bytes& request, const char* name) {
    for (const auto& [key, value] : request.headers) {
        if (::strcasecmp(key.c_str(), name) != 0) continue;
        bool visible = true;
        for (unsigned char c : value) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
        if (visible) return value;
        // The first header of that name decides: when its value is refused, a later one with the
        // same name is not tried.
        break;
    }
    throw Error("missing " + std::string(name) + " header");
}

// Why the bytes are not UTF-8, in the words of a strict decoder: the length of the first
// invalid sequence and where it starts, or where an unfinished one starts.
std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
        const unsigned char first = at(0);
        if (first < 0x80) {
            ++i;
            continue;
        }
        // 0 marks a byte that can start no sequence: a continuation byte (80 to BF), C0 and C1,
        // which could only begin overlong forms, and F5 and above, which lie beyond U+10FFFF.
        std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                            : first >= 0xE0 && first <= 0xEF ? 3
                            : first >= 0xF0 && first <= 0xF4 ? 4
                                                             : 0;
        const auto invalid = [&](std::size_t length) {
            return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                   std::to_string(i);
        };
        if (width == 0) return invalid(1);
        // The second byte's range depends on the first, so no sequence can be overlong, a
        // surrogate or beyond U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        // For ED A0 80, which would encode the surrogate U+D800, high is 9F, so A0 does not fit
        // and the error names a sequence of 1 byte.
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
        // k is the count of bytes that were right so far, and so the length reported. E2 82 28
        // fails at k = 2 with length 2, while E2 82 at the end of the text is incomplete, not
        // invalid.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= bytes.size())
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const unsigned char next = at(k);
            const bool fits = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
            if (!fits) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

// The header itself is plain ASCII, but its percent escapes can decode to any bytes, so UTF-8 is
// checked after decoding: "caf%C3%A9" passes, "%FF" fails with a sequence of 1 byte from index 0.
std::string file_name(const ipc::Bytes& request) {
    std::string name = percent::decode(header(request, FILENAME_HEADER));
    if (std::optional<std::string> error = utf8_error(name)) throw Error("bad filename encoding: " + *error);
    return name;
}

std::string home_project_of(const db::Pool& pool, const ipc::Bytes& request) {
    const std::string text = header(request, HOME_PROJECT_HEADER);
    std::string id;
    try {
        // Wrapping the text as a JSON string lets the reader used for UUID arguments check it, so
        // a header id is held to the same form as an argument.
        id = json::read<json::Uuid>(json::Json(text)).text;
    } catch (const json::ReadError& e) {
        throw Error("bad home project id: " + e.message());
    }
    // The header is no argument the guard of every call reads: the front end reaches only the
    // signed-in organisation's home projects.
    workspace::require_signed_in(pool, id);
    return id;
}

// The reference points into the call's payload and must not outlive the call. The refusal text
// comes from the command, so each names itself in the error.
const ipc::Bytes& raw_body(ipc::Call& call, const char* refusal) {
    const auto* request = std::get_if<ipc::Bytes>(&call.payload());
    if (request == nullptr) throw Error(refusal);
    return *request;
}

// One row per attachment id: storing the same attachment again points the row at the newer home
// project and path.
void record_attachment(const db::Pool& pool, const std::string& attachment_id,
                       const std::string& home_project, const std::string& rel_path) {
    static constexpr std::string_view SQL =
        R"(insert into attachment_uploads (attachment_id, home_project_id, rel_path) values ($1, $2, $3) on conflict (attachment_id) do update set home_project_id = excluded.home_project_id, rel_path = excluded.rel_path)";
    pool.acquire()->exec(SQL, {db::param(attachment_id), db::param(home_project), db::param(rel_path)});
}

}  // namespace

void register_storage_commands(ipc::Registry& registry) {
    // Looking the storage up may ask the cloud and mirror the Space on this machine, so this call
    // can take a while and can fail for want of a connection.
    registry.add("home_project_storage", ipc::Mode::Async, [](ipc::Call& call) {
        const auto home_project = call.arg<json::Uuid>("homeProjectId");
        return ipc::Value(wiki_project_for_home_project(main_pool(call), home_project.text).id);
    });
    registry.add("home_project_space", ipc::Mode::Async, [](ipc::Call& call) {
        const auto home_project = call.arg<json::Uuid>("homeProjectId");
        const WikiProject storage = wiki_project_for_home_project(main_pool(call), home_project.text);
        ipc::Value located = ipc::Value::object();
        located["projectId"] = storage.id;
        located["name"] = storage.name;
        return located;
    });
    registry.add("channel_attachment_materialize", ipc::Mode::Async, [](ipc::Call& call) {
        const ipc::Bytes& request = raw_body(call, "attachment materialize expects a raw binary body");
        const db::Pool pool = main_pool(call);
        const std::string home_project = home_project_of(pool, request);
        // Both headers are read before the upload is stored, so a missing or badly encoded one
        // fails the command with no file written.
        const std::string attachment_id = header(request, ATTACHMENT_ID_HEADER);
        const std::string name = file_name(request);
        const wiki::MaterializedUpload upload =
            wiki::materialize_upload_for_home_project(pool, home_project, request.body, name);
        // Recorded only after the file is stored, with the path the upload reports and not the
        // name the header asked for. The change event comes last, so whoever reacts to it can
        // already find the row.
        record_attachment(pool, attachment_id, home_project, upload.home_rel_path);
        wiki::emit_upload_changed(call.app(), upload);
        return ipc::Value();
    });
    // Needs no attachment id and records no row: the caller gets the stored file's path as the
    // answer instead.
    registry.add("channel_attachment_save_local", ipc::Mode::Async, [](ipc::Call& call) {
        const ipc::Bytes& request = raw_body(call, "attachment save expects a raw binary body");
        const db::Pool pool = main_pool(call);
        const std::string home_project = home_project_of(pool, request);
        const std::string name = file_name(request);
        const wiki::MaterializedUpload upload =
            wiki::materialize_upload_for_home_project(pool, home_project, request.body, name);
        wiki::emit_upload_changed(call.app(), upload);
        return ipc::Value(upload.home_rel_path);
    });
}

}  // namespace pelko::channels
