// Gmail's messages into the driver records: the header object, the addresses, the internal date,
// the body chosen from the MIME tree, attachments and inline parts, and the base64url and excerpt
// helpers the client shares. This is where a message's texts enter the program, so each text
// shown as a name (a subject, a snippet, a display name, an address, an attachment's file name)
// is made fit to show here, with unicode::shown_text.

#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "gmail/gmail.hpp"
#include "util/base64.hpp"
#include "util/glib.hpp"
#include "util/unicode.hpp"

namespace pelko::gmail {
namespace {

// The instants a timestamptz column holds (4713 BC to 294276 AD), in milliseconds: the mail store
// keeps the internal date in one.
constexpr std::int64_t EARLIEST_MILLIS = -210'866'803'200'000LL;
constexpr std::int64_t LATEST_MILLIS = 9'222'424'646'400'000LL;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

nlohmann::ordered_json address_array(const std::vector<GHeader>& headers, std::string_view name) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    if (const std::string* value = find_header(headers, name)) {
        for (const email::DriverAddress& address : parse_address_list(*value))
            array.push_back(address.to_json());
    }
    return array;
}

// A signed decimal text of milliseconds since 1970 as an instant; none for any other text or one
// out of range.
std::optional<zoned::Instant> internal_instant(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view number = *text;
    // from_chars takes a leading minus sign but no plus sign.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::int64_t millis = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), millis);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (number.size() != text->size() && number.starts_with('-')) return std::nullopt;
    if (millis < EARLIEST_MILLIS || millis > LATEST_MILLIS) return std::nullopt;
    return zoned::Instant(std::chrono::milliseconds(millis));
}

template <class Message>
email::DriverMessageMeta meta_of(const std::string& thread_id, const Message& message) {
    email::DriverMessageMeta meta;
    meta.id = message.id;
    meta.thread_id = thread_id;
    meta.label_ids = message.label_ids;
    meta.snippet = unicode::shown_text(message.snippet);
    if (message.payload) meta.headers = headers_json(message.payload->headers);
    meta.internal_at = internal_instant(message.internal_date);
    return meta;
}

std::string trimmed_content_id(std::string_view value) {
    std::string_view id = unicode::trim_white_space(value);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    return std::string(id);
}

// The offset just past the string that opens at `start` (its closing quote), or the reply's end
// when it never closes.
std::size_t string_end(std::string_view text, std::size_t start) {
    std::size_t at = start + 1;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    return std::min(at + 1, text.size());
}

// The offset just past the object or array that opens at `start`, counted without recursion, so
// any depth costs no stack; the reply's end when it never closes (and then fails to parse).
std::size_t container_end(std::string_view text, std::size_t start) {
    std::size_t depth = 0;
    for (std::size_t at = start; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            at = string_end(text, at) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
    }
    return text.size();
}

bool inline_disposition(const std::vector<GHeader>& headers) {
    const std::string* value = find_header(headers, "Content-Disposition");
    if (value == nullptr) return false;
    std::string_view trimmed = unicode::trim_white_space(*value);
    constexpr std::string_view INLINE = "inline";
    return trimmed.size() >= INLINE.size() && same_name(trimmed.substr(0, INLINE.size()), INLINE);
}

// The mailboxes of a parsed list in order, a group's members in its place: a group's name
// ("undisclosed-recipients:;") is no address of its own.
void collect_mailboxes(InternetAddressList* list, std::vector<email::DriverAddress>& out) {
    const int count = list != nullptr ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        const char* name = internet_address_get_name(address);
        email::DriverAddress mailbox;
        // The address is shown as well as replied to; a control or an override is in no form a
        // mailbox can take, so its shown form costs no reply that could have arrived.
        mailbox.email = unicode::shown_text(unicode::trim_white_space(addr != nullptr ? addr : ""));
        const std::string_view trimmed = unicode::trim_white_space(name != nullptr ? name : "");
        if (!trimmed.empty()) mailbox.name = unicode::shown_text(trimmed);
        out.push_back(std::move(mailbox));
    }
}

// Many mail programs separate recipients with ";", which RFC 5322 keeps for the end of a group.
// GMime ends the list at such a semicolon, so every recipient after it would be lost to a reply to
// all. A semicolon that closes no group stands for the comma it is meant as; one inside a quoted
// name, a comment or an angle address is left as it is.
std::string with_stray_semicolons_as_commas(std::string text) {
    bool quoted = false;
    bool angle = false;
    bool group = false;
    int comment = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted || comment > 0) {
            if (c == '\\')
                ++i;
            else if (quoted && c == '"')
                quoted = false;
            else if (!quoted && c == '(')
                ++comment;
            else if (!quoted && c == ')')
                --comment;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (angle) {
            angle = c != '>';
        } else if (c == '<') {
            angle = true;
        } else if (c == ':') {
            group = true;
        } else if (c == ';') {
            if (group)
                group = false;
            else
                text[i] = ',';
        }
    }
    return text;
}

// Every mailbox of a header value, as GMime's address-list parser reads it. The parser splits the
// list by its grammar and decodes the encoded words of each name after, so a comma or a quote an
// encoded word carries, or a quote escaped inside a quoted name, stays in its name and never
// separates two recipients. Nothing when it reads no address.
std::vector<email::DriverAddress> mailboxes_of(std::string_view value) {
    std::vector<email::DriverAddress> mailboxes;
    // The parser reads a C string, which a NUL would end early.
    const std::string text = with_stray_semicolons_as_commas(unicode::replace_nul(value));
    if (unicode::trim_white_space(text).empty()) return mailboxes;
    ensure_gmime();
    glib::GPtr<InternetAddressList> list = glib::take(internet_address_list_parse(nullptr, text.c_str()));
    collect_mailboxes(list.get(), mailboxes);
    return mailboxes;
}

// The sender of a From value: its first mailbox that has an at sign, else its first mailbox of any
// kind; none when it holds no mailbox at all, as an empty group does. A From of several authors
// keeps the first.
std::optional<email::DriverAddress> sender_of(std::string_view value) {
    std::vector<email::DriverAddress> mailboxes = mailboxes_of(value);
    for (email::DriverAddress& mailbox : mailboxes)
        if (mailbox.email.find('@') != std::string::npos) return std::move(mailbox);
    if (mailboxes.empty()) return std::nullopt;
    return std::move(mailboxes.front());
}

}  // namespace

const std::string* find_header(const std::vector<GHeader>& headers, std::string_view name) {
    for (const GHeader& header : headers) {
        if (same_name(header.name, name)) return &header.value;
    }
    return nullptr;
}

GPart GPart::from_json(const json::Json& value) { return record::read<GPart>(value); }

nlohmann::ordered_json headers_json(const std::vector<GHeader>& headers) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["from"] = nullptr;
    if (const std::string* from = find_header(headers, "From")) {
        if (auto address = sender_of(*from)) object["from"] = address->to_json();
    }
    object["to"] = address_array(headers, "To");
    object["cc"] = address_array(headers, "Cc");
    object["bcc"] = address_array(headers, "Bcc");
    constexpr std::pair<std::string_view, std::string_view> TEXTS[] = {
        {"subject", "Subject"},       {"date", "Date"},
        {"messageId", "Message-ID"},  {"inReplyTo", "In-Reply-To"},
        {"references", "References"},
    };
    for (const auto& [key, name] : TEXTS) {
        const std::string* value = find_header(headers, name);
        object[std::string(key)] = value != nullptr ? *value : std::string();
    }
    object["subject"] = unicode::shown_text(object["subject"].get<std::string>());
    return object;
}

std::vector<email::DriverAddress> parse_address_list(std::string_view value) {
    std::vector<email::DriverAddress> addresses = mailboxes_of(value);
    std::erase_if(addresses, [](const email::DriverAddress& address) { return address.email.empty(); });
    return addresses;
}

email::DriverMessageMeta message_meta(const std::string& thread_id, const GMessage& message) {
    return meta_of(thread_id, message);
}

email::DriverMessageMeta full_message_meta(const std::string& thread_id, const GFullMessage& message) {
    return meta_of(thread_id, message);
}

const GPart* find_body_part(const GPart& part, std::string_view mime_type) {
    const bool unnamed = !part.filename || part.filename->empty();
    if (unnamed && part.mime_type && *part.mime_type == mime_type && part.body && part.body->data)
        return &part;
    for (const GPart& child : part.parts) {
        if (const GPart* found = find_body_part(child, mime_type)) return found;
    }
    return nullptr;
}

void collect_attachment_parts(const GPart& part, std::vector<const GPart*>& out) {
    if (part.body && part.body->attachment_id) out.push_back(&part);
    for (const GPart& child : part.parts) collect_attachment_parts(child, out);
}

std::optional<std::string> decoded_text(const GPart& part) {
    if (!part.body || !part.body->data) return std::nullopt;
    std::string bytes;
    try {
        bytes = decode_base64url(*part.body->data);
    } catch (const Error&) {
        return std::nullopt;
    }
    return text_in_charset(bytes, content_type_charset(part.headers));
}

email::DriverMessageFull extract_full_message(const GFullMessage& message) {
    email::DriverMessageFull full;
    full.id = message.id;
    if (!message.payload) return full;
    const GPart& payload = *message.payload;
    const bool payload_has_data = payload.body && payload.body->data;

    const GPart* chosen = find_body_part(payload, "text/html");
    if (chosen == nullptr && payload_has_data && payload.mime_type == "text/html") chosen = &payload;
    if (chosen == nullptr) {
        chosen = find_body_part(payload, "text/plain");
        if (chosen == nullptr && payload_has_data &&
            payload.mime_type.value_or("text/plain").starts_with("text/"))
            chosen = &payload;
        if (chosen != nullptr) full.body_is_plain = true;
    }
    if (chosen != nullptr) full.body = decoded_text(*chosen);

    std::vector<const GPart*> candidates;
    collect_attachment_parts(payload, candidates);
    for (const GPart* part : candidates) {
        const std::string& attachment_id = *part->body->attachment_id;
        const std::string mime = part->mime_type.value_or("application/octet-stream");
        std::optional<std::string> content_id;
        if (const std::string* value = find_header(part->headers, "Content-ID"))
            content_id = trimmed_content_id(*value);
        // Listed and saved under this name: an override in it would show "invoice_\u202Efdp.exe"
        // as "invoice_exe.pdf".
        const std::string filename = unicode::shown_text(part->filename.value_or(""));
        const bool is_inline = inline_disposition(part->headers);
        if (content_id) {
            full.inline_parts.push_back(email::DriverInlinePart{.content_id = *content_id,
                                                                .attachment_id = attachment_id,
                                                                .mime = mime,
                                                                .size = part->body->size});
        }
        if (!filename.empty() && !(content_id && is_inline)) {
            full.attachments.push_back(email::DriverAttachment{
                .id = attachment_id, .filename = filename, .mime = mime, .size = part->body->size});
        }
    }
    return full;
}

ThreadReply parse_thread_reply(std::string_view reply) {
    ThreadReply parsed;
    // The reply is scanned once for the "parts" lists to cut; only a reply with a cut is copied.
    std::string pruned;
    std::size_t copied = 0;
    struct Open {
        bool parts;
        bool messages;
    };
    std::vector<Open> open;
    std::size_t parts_depth = 0;
    std::optional<std::size_t> message;
    std::size_t messages_seen = 0;
    // The last string read, and whether a colon followed it: the key of the value that comes next.
    std::string_view key;
    bool after_key = false;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const char c = reply[i];
        if (c == '"') {
            const std::size_t end = string_end(reply, i);
            key = reply.substr(i + 1, end - i - 2);
            after_key = false;
            i = end - 1;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') {
            after_key = true;
            continue;
        }
        const bool keyed = std::exchange(after_key, false);
        if (c == '{' || c == '[') {
            const bool parts = c == '[' && keyed && key == "parts";
            if (parts && parts_depth == MAX_PART_DEPTH) {
                const std::size_t end = container_end(reply, i);
                pruned.append(reply.substr(copied, i - copied));
                pruned += "[]";
                copied = end;
                i = end - 1;
                if (message && (parsed.cut_messages.empty() || parsed.cut_messages.back() != *message))
                    parsed.cut_messages.push_back(*message);
                continue;
            }
            if (c == '{' && open.size() == 2 && open.back().messages) message = messages_seen++;
            open.push_back(Open{parts, c == '[' && keyed && key == "messages" && open.size() == 1});
            if (parts) ++parts_depth;
        } else if ((c == '}' || c == ']') && !open.empty()) {
            if (open.back().parts) --parts_depth;
            open.pop_back();
        }
    }
    if (copied == 0) {
        parsed.value = json::parse_strict(reply);
    } else {
        pruned.append(reply.substr(copied));
        parsed.value = json::parse_strict(pruned);
    }
    return parsed;
}

namespace {

using json::Json;

// A NUL in an id reads as U+FFFD: no text of the database takes one, and no id of the mailbox
// holds one.
void clean_id(Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) value = unicode::replace_nul(text);
    }
}

// The member as null (which every optional and defaulted member reads as none) unless it is of
// the type `fits` takes or already null.
template <class Fits>
void keep_if(Json& object, const char* key, Fits fits) {
    auto found = object.find(key);
    if (found != object.end() && !found->is_null() && !fits(*found)) *found = nullptr;
}

void keep_string(Json& object, const char* key) {
    keep_if(object, key, [](const Json& value) { return value.is_string(); });
}

// A list member: null unless a list; the entries `fits` refuses dropped.
template <class Fits>
void keep_entries(Json& object, const char* key, Fits fits) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return;
    if (!found->is_array()) {
        *found = nullptr;
        return;
    }
    Json kept = Json::array();
    for (Json& entry : *found)
        if (fits(entry)) kept.push_back(std::move(entry));
    *found = std::move(kept);
}

bool readable_header(const Json& header) {
    if (!header.is_object()) return false;
    auto name = header.find("name");
    auto value = header.find("value");
    return name != header.end() && name->is_string() && value != header.end() && value->is_string();
}

void repair_part(Json& part) {
    keep_string(part, "mimeType");
    keep_string(part, "filename");
    keep_entries(part, "headers", readable_header);
    if (auto body = part.find("body"); body != part.end() && !body->is_null()) {
        if (!body->is_object()) {
            *body = nullptr;
        } else {
            keep_string(*body, "attachmentId");
            if (auto id = body->find("attachmentId"); id != body->end()) clean_id(*id);
            keep_string(*body, "data");
            keep_if(*body, "size", [](const Json& value) { return value.is_number_integer(); });
        }
    }
    keep_entries(part, "parts", [](Json& child) {
        if (!child.is_object()) return false;
        repair_part(child);
        return true;
    });
}

// One message made readable; false when it has no id to be kept by.
bool repair_message(Json& message) {
    if (!message.is_object()) return false;
    auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return false;
    clean_id(*id);
    keep_entries(message, "labelIds", [](Json& label) {
        if (!label.is_string()) return false;
        clean_id(label);
        return true;
    });
    keep_string(message, "snippet");
    // Gmail writes the time as a decimal number in a string; a bare number says the same.
    if (auto date = message.find("internalDate"); date != message.end() && date->is_number_integer())
        *date = std::to_string(date->get<std::int64_t>());
    keep_string(message, "internalDate");
    if (auto payload = message.find("payload"); payload != message.end() && !payload->is_null()) {
        if (!payload->is_object())
            *payload = nullptr;
        else
            repair_part(*payload);
    }
    return true;
}

}  // namespace

namespace {

// repair_thread_reply; gives the positions, in the list as Gmail gave it, of the messages kept.
std::vector<std::size_t> repair_thread(Json& value, std::string_view asked_id) {
    if (!value.is_object()) throw json::ReadError("the answer is not a thread");
    if (!asked_id.empty()) value["id"] = std::string(asked_id);
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) throw json::ReadError("the answer names no thread id");
    clean_id(*id);
    keep_string(value, "historyId");
    if (auto history = value.find("historyId"); history != value.end()) clean_id(*history);
    std::vector<std::size_t> kept_at;
    auto messages = value.find("messages");
    if (messages == value.end() || messages->is_null()) return kept_at;
    if (!messages->is_array()) throw json::ReadError("the thread's messages are not a list");
    Json kept = Json::array();
    for (std::size_t i = 0; i < messages->size(); ++i) {
        Json& message = (*messages)[i];
        if (!repair_message(message)) continue;
        kept.push_back(std::move(message));
        kept_at.push_back(i);
    }
    *messages = std::move(kept);
    return kept_at;
}

}  // namespace

void repair_thread_reply(Json& value, std::string_view asked_id) { repair_thread(value, asked_id); }

email::DriverThreadFull read_full_thread(std::string_view reply, std::string_view asked_id) {
    ThreadReply parsed = parse_thread_reply(reply);
    // A cut message's position counts in the list as Gmail gave it.
    const std::vector<std::size_t> kept_at = repair_thread(parsed.value, asked_id);
    const GFullThread thread = record::read<GFullThread>(parsed.value);
    email::DriverThreadFull full;
    full.meta.id = thread.id;
    full.meta.history_id = thread.history_id;
    for (const GFullMessage& message : thread.messages) {
        full.meta.messages.push_back(full_message_meta(thread.id, message));
        full.messages.push_back(extract_full_message(message));
    }
    for (std::size_t at = 0; at < kept_at.size() && at < full.messages.size(); ++at)
        if (std::find(parsed.cut_messages.begin(), parsed.cut_messages.end(), kept_at[at]) !=
            parsed.cut_messages.end())
            full.messages[at].truncated = true;
    return full;
}

std::string decode_base64url(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1)
        throw Error("base64url decode failed: invalid base64 length " + std::to_string(text.size()));
    try {
        return base64::decode_symbols(text, base64::Alphabet::UrlSafe);
    } catch (const Error& e) {
        throw Error("base64url decode failed: " + e.message());
    }
}

std::string encode_base64url(std::string_view bytes) {
    return base64::encode_unpadded(bytes, base64::Alphabet::UrlSafe);
}

std::string excerpt(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    unicode::for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t length) {
        if (characters++ >= 300) return;
        if (text[offset] == '\n') {
            out += ' ';
        } else {
            out += text.substr(offset, length);
        }
    });
    return out;
}

}  // namespace pelko::gmail
