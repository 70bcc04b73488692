#include "email/reading.hpp"

#include <algorithm>
#include <utility>

#include "core/opener.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "email/html.hpp"
#include "email/store.hpp"
#include "team/attachments.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/json_nul.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::email {

namespace {

// A character that may go on a content id, so that "cid:image1" is not found inside
// "cid:image10".
bool continues_reference(char c) {
    return !(c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' ||
             c == '&' || c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f');
}

std::vector<std::size_t> reference_positions(std::string_view html, std::string_view reference) {
    std::vector<std::size_t> positions;
    for (std::size_t at = html.find(reference); at != std::string_view::npos;
         at = html.find(reference, at + 1)) {
        std::size_t end = at + reference.size();
        if (end < html.size() && continues_reference(html[end])) continue;
        positions.push_back(at);
    }
    return positions;
}

// "image/" and a subtype of token characters: anything else stays a "cid:" reference, so no
// part the sender labelled otherwise is shown as a data address.
bool embeddable_mime(std::string_view mime) {
    if (mime.size() <= 6) return false;
    std::string start(mime.substr(0, 6));
    std::transform(start.begin(), start.end(), start.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (start != "image/") return false;
    return std::all_of(mime.begin() + 6, mime.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
}

// The message's referenced image parts put in place as data addresses, each only while the body
// stays within the stored size with it: one that would not fit keeps its reference.
std::string embed_inline_parts(const MailDriver& driver, const DriverMessageFull& message, std::string html) {
    for (const DriverInlinePart& part : message.inline_parts) {
        if (part.content_id.empty() || part.size > MAX_INLINE_PART_BYTES || !embeddable_mime(part.mime))
            continue;
        const std::string reference = "cid:" + part.content_id;
        std::vector<std::size_t> positions = reference_positions(html, reference);
        if (positions.empty()) continue;
        std::string bytes;
        try {
            bytes = driver.get_attachment(message.id, part.attachment_id);
        } catch (const std::exception& e) {
            log::to_stderr("[email] inline part " + part.content_id + " failed: " + std::string(e.what()));
            continue;
        }
        const std::string data = "data:" + part.mime + ";base64," + base64::encode(bytes);
        const std::size_t grown =
            html.size() - positions.size() * reference.size() + positions.size() * data.size();
        if (grown > MAX_BODY_BYTES) continue;
        std::string out;
        out.reserve(grown);
        std::size_t copied = 0;
        for (std::size_t at : positions) {
            out.append(html, copied, at - copied);
            out += data;
            copied = at + reference.size();
        }
        out.append(html, copied);
        html = std::move(out);
    }
    return html;
}

bool has_body(const std::vector<MessageRow>& rows, const std::string& id) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const MessageRow& row) { return row.id == id && row.body_html.has_value(); });
}

void fetch_bodies(const db::Pool& pool, const std::string& account, const std::string& thread_id,
                  const std::vector<MessageRow>& cached) {
    MailDriverHandle driver = driver_for(account);
    DriverThreadFull full =
        renewing(driver, [&](const MailDriver& d) { return d.get_thread_full(thread_id); });
    upsert_thread_meta(pool, account, full.meta);
    bool any_attachments = false;
    for (const DriverMessageFull& message : full.messages) {
        if (!message.attachments.empty()) any_attachments = true;
        if (has_body(cached, message.id)) continue;
        email_html::SanitizedHtml body;
        if (message.body) {
            std::string working =
                message.body_is_plain ? email_html::text_to_html(*message.body) : *message.body;
            working = embed_inline_parts(*driver, message, std::move(working));
            body = email_html::sanitize_email_html(working);
            body.html = cap_body(std::move(body.html));
        }
        // A tree cut at its depth bound may have lost the body part itself: the note tells the reader
        // that more is in Gmail, as it does for a body cut at its size.
        if (message.truncated && !std::string_view(body.html).ends_with(TRUNCATION_NOTE))
            body.html += TRUNCATION_NOTE;
        pool.acquire()->exec(
            "update email_messages set body_html = $3, has_remote_images = $4, attachments = $5, "
            "body_fetched_at = now() where account_email = $1 and id = $2",
            {db::param(account), db::param(message.id), db::param(body.html),
             db::param(body.has_remote_images),
             // A file name may carry a NUL, which jsonb refuses; it is kept as U+FFFD.
             db::param(json::without_nul(json::array_of(message.attachments)).dump())});
    }
    if (any_attachments) {
        pool.acquire()->exec(
            "update email_threads set has_attachments = true where account_email = $1 and id = $2",
            {db::param(account), db::param(thread_id)});
    }
}

// A file the desktop would run instead of showing: a launcher, an AppImage, a program or a script.
bool desktop_would_run(const std::filesystem::path& path, std::string_view bytes) {
    std::string extension = unicode::to_lower(path.extension().string());
    if (extension == ".desktop" || extension == ".appimage") return true;
    return bytes.starts_with(
               "\x7F"
               "ELF") ||
           bytes.starts_with("#!");
}

std::string address_text(const nlohmann::json& value) {
    std::optional<DriverAddress> address = DriverAddress::read(value);
    if (!address) return {};
    if (!address->name || address->name->empty()) return address->email;
    return *address->name + " <" + address->email + ">";
}

// The mail a file came from, as the desktop's origin attributes name it, from the cached headers.
std::vector<std::pair<std::string, std::string>> origin_attributes(const nlohmann::json& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!headers.is_object()) return out;
    auto text = [&](const char* key) -> std::string {
        auto found = headers.find(key);
        return found != headers.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (auto from = headers.find("from"); from != headers.end()) {
        if (std::string value = address_text(*from); !value.empty())
            out.emplace_back("user.xdg.origin.email.from", value);
    }
    if (std::string subject = text("subject"); !subject.empty())
        out.emplace_back("user.xdg.origin.email.subject", subject);
    // The cached header keeps the angle brackets the sender wrote, which most senders do.
    if (std::string id = text("messageId"); !id.empty()) {
        if (!(id.front() == '<' && id.back() == '>')) id = "<" + id + ">";
        out.emplace_back("user.xdg.origin.email.message-id", id);
    }
    return out;
}

}  // namespace

nlohmann::ordered_json ThreadDto::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["subject"] = subject;
    out["labelIds"] = label_ids;
    out["messages"] = json::array_of(messages);
    return out;
}

std::vector<MessageRow> thread_message_rows(const db::Pool& pool, const std::string& account,
                                            const std::string& thread_id) {
    db::Result result = pool.acquire()->exec(
        "select id, headers, snippet, internal_at, body_html, has_remote_images, attachments from "
        "email_messages "
        "where account_email = $1 and thread_id = $2 order by internal_at nulls first, id",
        {db::param(account), db::param(thread_id)});
    std::vector<MessageRow> rows;
    rows.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) rows.push_back(MessageRow::from_row(result, row));
    return rows;
}

std::string cap_body(std::string html) {
    if (html.size() <= MAX_BODY_BYTES) return html;
    std::string_view kept = unicode::utf8_prefix(html, MAX_BODY_BYTES);
    // A cut inside a tag (a long data address, say) would leave it open, and the note inside it.
    if (std::size_t open = kept.rfind('<');
        open != std::string_view::npos && kept.find('>', open) == std::string_view::npos) {
        kept = kept.substr(0, open);
    }
    std::string out(kept);
    out += TRUNCATION_NOTE;
    return out;
}

namespace {

bool bodies_missing(const std::vector<MessageRow>& cached) {
    return cached.empty() || std::any_of(cached.begin(), cached.end(),
                                         [](const MessageRow& row) { return !row.body_html.has_value(); });
}

// Opens of one thread that arrive while its bodies are being fetched wait for that fetch and
// share its outcome, instead of each asking Gmail for the whole thread again.
void fetch_bodies_once(const db::Pool& pool, const std::string& account, const std::string& thread_id) {
    static SharedRuns* fetches = new SharedRuns;
    // No account address holds a NUL, so the key names one thread of one account.
    fetches->run(account + '\0' + thread_id, [&] {
        // A fetch that ended between this open's look at the cache and its turn has stored
        // the bodies already.
        std::vector<MessageRow> cached = thread_message_rows(pool, account, thread_id);
        if (bodies_missing(cached)) fetch_bodies(pool, account, thread_id, cached);
    });
}

}  // namespace

ThreadDto get_thread(const db::Pool& pool, const std::string& account, const std::string& thread_id) {
    if (bodies_missing(thread_message_rows(pool, account, thread_id)))
        fetch_bodies_once(pool, account, thread_id);
    std::vector<MessageRow> rows = thread_message_rows(pool, account, thread_id);
    ThreadDto thread;
    thread.id = thread_id;
    db::Result result = pool.acquire()->exec(
        "select subject, label_ids from email_threads where account_email = $1 and id = $2",
        {db::param(account), db::param(thread_id)});
    if (result.rows() > 0) {
        thread.subject = result.get(0, "subject").value_or("");
        thread.label_ids = result.text_array(0, "label_ids");
    }
    for (MessageRow& row : rows) thread.messages.push_back(message_row_to_dto(std::move(row)));
    return thread;
}

namespace {

struct SavedAttachment {
    std::filesystem::path path;
    std::string bytes;
};

SavedAttachment save_cached_attachment(const db::Pool& pool, const std::string& account,
                                       const std::string& message_id, const std::string& attachment_id) {
    db::Result result = pool.acquire()->exec(
        "select attachments, headers from email_messages where account_email = $1 and id = $2",
        {db::param(account), db::param(message_id)});
    std::optional<DriverAttachment> entry;
    nlohmann::json headers;
    if (result.rows() > 0) {
        headers = nlohmann::json::parse(result.get(0, "headers").value_or("{}"), nullptr, false);
        nlohmann::json list =
            nlohmann::json::parse(result.get(0, "attachments").value_or("[]"), nullptr, false);
        try {
            std::vector<DriverAttachment> attachments;
            if (list.is_array())
                for (const nlohmann::json& element : list)
                    attachments.push_back(DriverAttachment::from_json(element));
            auto found = std::find_if(attachments.begin(), attachments.end(),
                                      [&](const DriverAttachment& a) { return a.id == attachment_id; });
            if (found != attachments.end()) entry = *found;
        } catch (const std::exception&) {
            // A stored list of another shape holds no attachment.
        }
    }
    if (!entry) throw Error("attachment not found in cache");
    std::string bytes = driver_for(account)->get_attachment(message_id, attachment_id);
    std::optional<std::filesystem::path> folder = paths::downloads_dir();
    if (!folder) folder = paths::home_dir();
    if (!folder) throw Error("no downloads directory");
    team::SaveOptions options{team::DownloadName::AsSent, origin_attributes(headers)};
    // The reader stores names already fit to show; a row an earlier version stored may still hold
    // an override that would show "invoice_\u202Efdp.exe" as "invoice_exe.pdf".
    std::filesystem::path path =
        team::save_attachment_into(*folder, unicode::shown_text(entry->filename), bytes, options);
    return SavedAttachment{std::move(path), std::move(bytes)};
}

}  // namespace

std::string save_attachment(const db::Pool& pool, const std::string& account, const std::string& message_id,
                            const std::string& attachment_id) {
    return unicode::decode_lossy(
        save_cached_attachment(pool, account, message_id, attachment_id).path.string());
}

std::string download_attachment(const db::Pool& pool, const std::string& account,
                                const std::string& message_id, const std::string& attachment_id) {
    SavedAttachment saved = save_cached_attachment(pool, account, message_id, attachment_id);
    const std::filesystem::path& path = saved.path;
    const std::string& bytes = saved.bytes;
    // Linux marks no file as downloaded, so a file the desktop would run is only shown in its
    // folder, and the user decides.
    try {
        if (desktop_would_run(path, bytes))
            opener::current().reveal(path);
        else
            opener::current().open_path(path);
    } catch (const std::exception&) {
        // The file is saved; not opening it fails nothing.
    }
    return unicode::decode_lossy(path.string());
}

void register_read_commands(ipc::Registry& registry) {
    registry.add("email_get_thread", ipc::Mode::Async, [](ipc::Call& call) {
        auto account = call.arg<std::string>("accountEmail");
        auto thread_id = call.arg<std::string>("threadId");
        return ipc::Value(get_thread(call.state<AppState>("state")->pool, account, thread_id).to_json());
    });
    registry.add("email_download_attachment", ipc::Mode::Async, [](ipc::Call& call) {
        auto account = call.arg<std::string>("accountEmail");
        auto message_id = call.arg<std::string>("messageId");
        auto attachment_id = call.arg<std::string>("attachmentId");
        return ipc::Value(
            download_attachment(call.state<AppState>("state")->pool, account, message_id, attachment_id));
    });
}

}  // namespace pelko::email
