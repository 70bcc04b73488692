#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "email/driver.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The mail driver on Gmail's REST interface (v1) for one connected Google account, and the reading
// of Gmail's thread replies into the driver records. Every request is plain blocking code with
// the Google time-outs and reads its reply with the strict JSON reader; a read that meets a busy
// Gmail (a 429 or 5xx status, a body cut short, a lost connection) is asked up to four times with
// growing pauses between (never sooner than its Retry-After; one asking for a longer pause fails at
// once, the pause with it), and then fails with email::ProviderBusy. Writes are asked once. Any
// other failure is http_client::RequestFailed with its verdict.
namespace pelko::gmail {

// Gmail's published API origin; GOOGLE_API_URL replaces it as it does Google's other origins.
inline constexpr std::string_view GMAIL_ORIGIN = "https://gmail.googleapis.com";
// The path of the signed-in user's mailbox below the origin.
inline constexpr std::string_view MAILBOX_PATH = "/gmail/v1/users/me";
// The most a full thread or an attachment reply may hold: Gmail takes attachments of 25 MB, about
// 34 MB as base64url, past the client's usual cap.
inline constexpr std::size_t LARGE_BODY_BYTES = 64 * 1024 * 1024;

// The headers a metadata read asks for, in the order it asks.
inline constexpr std::string_view METADATA_HEADERS[] = {
    "From", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "In-Reply-To", "References"};

// The whole exchange of a message send, a draft save and an attachment download: 300 s unless a
// test set a shorter one (zero restores it). Every other request takes google::exchange_timeout.
std::chrono::milliseconds transfer_timeout();
void set_transfer_timeout(std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------------
// Replies of the thread reads

struct GHeader {
    std::string name;
    std::string value;

    static constexpr std::string_view NAME = "GHeader";
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &GHeader::name),
        record::field("value", &GHeader::value),
    };
    static GHeader from_json(const json::Json& value) { return record::read<GHeader>(value); }
};

// The top level of a message of a metadata reply.
struct GPayload {
    std::vector<GHeader> headers;

    static constexpr std::string_view NAME = "GPayload";
    static constexpr auto FIELDS = std::tuple{
        record::field("headers", &GPayload::headers).or_default_when_null(),
    };
    static GPayload from_json(const json::Json& value) { return record::read<GPayload>(value); }
};

struct GMessage {
    std::string id;
    std::vector<std::string> label_ids;
    std::string snippet;
    // Milliseconds since 1970 as a decimal number in a JSON string.
    std::optional<std::string> internal_date;
    std::optional<GPayload> payload;

    static constexpr std::string_view NAME = "GMessage";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GMessage::id),
        record::field("labelIds", &GMessage::label_ids).or_default_when_null(),
        record::field("snippet", &GMessage::snippet).or_default_when_null(),
        record::field("internalDate", &GMessage::internal_date),
        record::field("payload", &GMessage::payload),
    };
    static GMessage from_json(const json::Json& value) { return record::read<GMessage>(value); }
};

// The reply of threads.get in the metadata format.
struct GThread {
    std::string id;
    std::optional<std::string> history_id;
    std::vector<GMessage> messages;

    static constexpr std::string_view NAME = "GThread";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GThread::id),
        record::field("historyId", &GThread::history_id),
        record::field("messages", &GThread::messages).or_default_when_null(),
    };
    static GThread from_json(const json::Json& value) { return record::read<GThread>(value); }
};

struct GPartBody {
    std::optional<std::string> attachment_id;
    std::int64_t size = 0;
    // The content's bytes in base64url.
    std::optional<std::string> data;

    static constexpr std::string_view NAME = "GPartBody";
    static constexpr auto FIELDS = std::tuple{
        record::field("attachmentId", &GPartBody::attachment_id),
        record::field("size", &GPartBody::size).or_default_when_null(),
        record::field("data", &GPartBody::data),
    };
    static GPartBody from_json(const json::Json& value) { return record::read<GPartBody>(value); }
};

// One node of a message's MIME tree.
struct GPart {
    std::optional<std::string> mime_type;
    std::optional<std::string> filename;
    std::vector<GHeader> headers;
    std::optional<GPartBody> body;
    std::vector<GPart> parts;

    static constexpr std::string_view NAME = "GPart";
    static constexpr auto FIELDS = std::tuple{
        record::field("mimeType", &GPart::mime_type),
        record::field("filename", &GPart::filename),
        record::field("headers", &GPart::headers).or_default_when_null(),
        record::field("body", &GPart::body),
        record::field("parts", &GPart::parts).or_default_when_null(),
    };
    static GPart from_json(const json::Json& value);
};

struct GFullMessage {
    std::string id;
    std::vector<std::string> label_ids;
    std::string snippet;
    std::optional<std::string> internal_date;
    std::optional<GPart> payload;

    static constexpr std::string_view NAME = "GFullMessage";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GFullMessage::id),
        record::field("labelIds", &GFullMessage::label_ids).or_default_when_null(),
        record::field("snippet", &GFullMessage::snippet).or_default_when_null(),
        record::field("internalDate", &GFullMessage::internal_date),
        record::field("payload", &GFullMessage::payload),
    };
    static GFullMessage from_json(const json::Json& value) { return record::read<GFullMessage>(value); }
};

// The reply of threads.get in the full format.
struct GFullThread {
    std::string id;
    std::optional<std::string> history_id;
    std::vector<GFullMessage> messages;

    static constexpr std::string_view NAME = "GFullThread";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GFullThread::id),
        record::field("historyId", &GFullThread::history_id),
        record::field("messages", &GFullThread::messages).or_default_when_null(),
    };
    static GFullThread from_json(const json::Json& value) { return record::read<GFullThread>(value); }
};

// ---------------------------------------------------------------------------------
// Replies of the other operations

struct GProfile {
    std::optional<std::string> history_id;

    static constexpr std::string_view NAME = "GProfile";
    static constexpr auto FIELDS = std::tuple{record::field("historyId", &GProfile::history_id)};
};

// The label objects stay free JSON, read by key.
struct GLabelList {
    std::vector<json::Json> labels;

    static constexpr std::string_view NAME = "GLabelList";
    static constexpr auto FIELDS =
        std::tuple{record::field("labels", &GLabelList::labels).or_default_when_null()};
};

// The thread lists, the history pages and the draft lists are read entry by entry, by key, so
// that an entry that does not read costs that entry alone.

struct GAttachment {
    std::optional<std::string> data;

    static constexpr std::string_view NAME = "GAttachment";
    static constexpr auto FIELDS = std::tuple{record::field("data", &GAttachment::data)};
};

// ---------------------------------------------------------------------------------
// Messages into driver records (no input or output; any thread)

// The value of the first header of that name in list order, ASCII case ignored; null when none.
const std::string* find_header(const std::vector<GHeader>& headers, std::string_view name);
// The header object of a message's top-level headers: all nine keys every time; "from" the first
// author of the From value; the subject as unicode::shown_text gives it.
nlohmann::ordered_json headers_json(const std::vector<GHeader>& headers);
// The addresses of a header value as GMime's address-list parser reads it, a group giving its
// members in its place; those without an email left out. Each name and email as
// unicode::shown_text gives it.
std::vector<email::DriverAddress> parse_address_list(std::string_view value);

// The snippet as unicode::shown_text gives it, and each attachment's file name in the full one.
email::DriverMessageMeta message_meta(const std::string& thread_id, const GMessage& message);
email::DriverMessageMeta full_message_meta(const std::string& thread_id, const GFullMessage& message);
email::DriverMessageFull extract_full_message(const GFullMessage& message);
// The most levels of parts one message's tree keeps: a message part of the payload is at level 1,
// a part of that part at level 2. Gmail hands over any depth the sender built, and each level
// nests its JSON twice (a part and its "parts" list), so without a bound one deep message would
// pass the JSON reader's nesting bound and fail its whole thread.
inline constexpr std::size_t MAX_PART_DEPTH = 100;

// A threads.get reply (either format) as parsed JSON: every "parts" list that would hold parts
// below MAX_PART_DEPTH is read as an empty list, so that message keeps the levels above the cut
// and the thread's other messages are untouched. The parse is json::parse_strict's.
struct ThreadReply {
    json::Json value;
    // The positions, in the reply's "messages" list, of the messages whose tree was cut.
    std::vector<std::size_t> cut_messages;
};
ThreadReply parse_thread_reply(std::string_view reply);

// A threads.get reply (either format, parsed) made readable message by message: a member of a
// message of a type its record cannot take is dropped (a wrong-typed header or label alone), a
// message without a readable id is left out, and a NUL in an id reads as U+FFFD, so that one bad
// field costs that field and not its conversation. The thread's own id becomes `asked_id` when
// one is given. Throws json::ReadError, in words a user can read, when the reply is no thread.
void repair_thread_reply(json::Json& value, std::string_view asked_id = {});

// A threads.get reply in the full format as the driver's record, a message whose tree was cut
// marked truncated, each message repaired as repair_thread_reply does; throws json::ReadError
// when it does not read.
email::DriverThreadFull read_full_thread(std::string_view reply, std::string_view asked_id = {});

// The first part of the tree in pre-order without a file name, of exactly this type, with data.
const GPart* find_body_part(const GPart& part, std::string_view mime_type);
// Every part of the tree, in pre-order, whose body has an attachment id.
void collect_attachment_parts(const GPart& part, std::vector<const GPart*>& out);
// The part's data decoded and read in the charset its Content-Type names; none without data or
// when the data is no base64url.
std::optional<std::string> decoded_text(const GPart& part);

// GMime set up for the process, once; every GMime call of this area comes after it.
void ensure_gmime();

// The charset parameter of the first Content-Type header, read with GMime's parser.
std::optional<std::string> content_type_charset(const std::vector<GHeader>& headers);
// The bytes read as `charset` (a Content-Type parameter) into UTF-8, each invalid sequence as
// U+FFFD; without a charset, for UTF-8, US-ASCII and a name no converter knows, the bytes read as
// UTF-8 the same way.
std::string text_in_charset(std::string_view bytes, const std::optional<std::string>& charset);

// Strict unpadded base64url after trailing "=" are dropped; "base64url decode failed: {}".
std::string decode_base64url(std::string_view text);
// The bytes in base64url without padding.
std::string encode_base64url(std::string_view bytes);
// The first 300 characters of the text with every line feed a space.
std::string excerpt(std::string_view text);

// ---------------------------------------------------------------------------------
// The driver

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// How long a request may take and how much of its reply is read.
struct Exchange {
    std::chrono::milliseconds timeout;
    std::size_t max_body;

    // google::exchange_timeout and the client's cap.
    static Exchange ordinary();
    // A full thread: the ordinary time, the large cap.
    static Exchange full_thread();
    // A send or a draft save: the transfer time, the client's cap.
    static Exchange upload();
    // An attachment: the transfer time, the large cap.
    static Exchange download();
};

// The Gmail driver of one account: its address (also the quotaUser of every request) and the
// bearer token it was made with, which it never renews. A small value; copies are independent.
class GmailDriver final : public email::MailDriver {
public:
    GmailDriver(std::string account, std::string token)
        : account(std::move(account)), token(std::move(token)) {}

    // A driver with a token from google::access_token, whose error comes out unchanged.
    static GmailDriver for_account(const std::string& account);
    // A copy behind the mail store's handle.
    email::MailDriverHandle handle() const;

    // The mailbox URL of `path` (ids already encoded with segment) with quotaUser first and then
    // `pairs`, all form-encoded.
    std::string url(std::string_view path, const QueryPairs& pairs = {}) const;
    // An id as one path segment; an empty one, or one of white space alone, fails with
    // "invalid id: {quoted}" before any request.
    static std::string segment(std::string_view id);

    std::optional<std::string> current_history_id() const override;
    std::vector<email::DriverLabel> list_labels() const override;
    email::ThreadIdPage list_thread_ids(const std::optional<std::string>& label_id,
                                        const std::optional<std::string>& query,
                                        const std::optional<std::string>& page_token,
                                        std::uint32_t max_count) const override;
    std::optional<email::DriverThreadMeta> get_thread_metadata(const std::string& thread_id) const override;
    std::optional<email::DriverHistoryPage> list_history(
        const std::string& start_history_id, const std::optional<std::string>& page_token) const override;
    void modify_threads(const std::vector<std::string>& thread_ids, const std::vector<std::string>& add,
                        const std::vector<std::string>& remove) const override;
    email::DriverLabel create_label(const std::string& name) const override;
    void delete_label(const std::string& label_id) const override;
    std::string send_raw(const std::string& raw, const std::optional<std::string>& thread_id) const override;
    std::string save_draft(const std::string& raw, const std::optional<std::string>& thread_id,
                           const std::optional<std::string>& draft_id) const override;
    void delete_draft(const std::string& draft_id) const override;
    std::vector<email::DraftRef> list_drafts() const override;
    email::DriverThreadFull get_thread_full(const std::string& thread_id) const override;
    std::string get_attachment(const std::string& message_id,
                               const std::string& attachment_id) const override;
    bool has_message_id(const std::string& message_id) const override;
    // A driver with the account's token asked for again: the cached one dropped first.
    email::MailDriverHandle renewed() const override;

    std::string account;
    std::string token;
};

// How many threads modify_threads sends back to back before it pauses.
inline constexpr std::size_t MODIFY_CHUNK = 15;
inline constexpr std::chrono::milliseconds MODIFY_PAUSE{100};

}  // namespace pelko::gmail
