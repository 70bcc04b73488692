#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/outcome.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/zoned.hpp"

// The one interface through which the mail store and the mail tools reach a mail provider, and the
// provider-neutral records that cross it. A driver serves one account for one piece of work (a
// sync run, a command, a tool call) and is dropped when that work ends.
namespace pelko::email {

// One mail address; "name" written first, null when there is none.
struct DriverAddress {
    std::optional<std::string> name;
    std::string email;

    static constexpr auto FIELDS = std::tuple{
        record::field("name", &DriverAddress::name),
        record::field("email", &DriverAddress::email),
    };

    // None when the value is not an object, "email" is not a string or "name" is neither a
    // string nor null.
    static std::optional<DriverAddress> read(const nlohmann::json& value);
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One label of the mailbox.
struct DriverLabel {
    std::string id;
    std::string name;
    // "system" or "user".
    std::string kind;
    // The provider's colour description as it gave it; a JSON null it gave stays a null.
    std::optional<nlohmann::json> color;
    // The provider's whole label object.
    nlohmann::json payload;
};

// The metadata of one message: enough to list it and to reply to it.
struct DriverMessageMeta {
    std::string id;
    std::string thread_id;
    std::vector<std::string> label_ids;
    std::string snippet;
    // The header object (from, to, cc, bcc, subject, date, messageId, inReplyTo, references), or
    // the empty object when the provider gave the message without its headers.
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    // The provider's own time of the message, to the millisecond.
    std::optional<zoned::Instant> internal_at;
};

struct DriverThreadMeta {
    std::string id;
    std::optional<std::string> history_id;
    std::vector<DriverMessageMeta> messages;
};

// An attachment the user can list and download; kept by the mail store as a JSON list of these.
struct DriverAttachment {
    // The provider's attachment id: the second argument of get_attachment.
    std::string id;
    std::string filename;
    std::string mime;
    std::int64_t size = 0;

    static constexpr std::string_view NAME = "DriverAttachment";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &DriverAttachment::id),
        record::field("filename", &DriverAttachment::filename),
        record::field("mime", &DriverAttachment::mime),
        record::field("size", &DriverAttachment::size),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    static DriverAttachment from_json(const nlohmann::json& value) {
        return record::read<DriverAttachment>(value);
    }
};

// A part that an HTML body shows in place through a "cid:" reference.
struct DriverInlinePart {
    // Without its angle brackets.
    std::string content_id;
    std::string attachment_id;
    std::string mime;
    std::int64_t size = 0;
};

// One message with its content.
struct DriverMessageFull {
    std::string id;
    std::vector<DriverInlinePart> inline_parts;
    std::vector<DriverAttachment> attachments;
    // The one body chosen for display, decoded.
    std::optional<std::string> body;
    // The chosen part is plain text (the mail store makes HTML of it); false for HTML and for a
    // message without a body part.
    bool body_is_plain = false;
    // Parts nested past the provider's bound were left out, the body or attachments among them
    // perhaps: what shows is not the whole message.
    bool truncated = false;
};

// One thread with the content of every message, `messages` in the order of `meta.messages`.
struct DriverThreadFull {
    DriverThreadMeta meta;
    std::vector<DriverMessageFull> messages;
};

// One page of the changes after a history id.
struct DriverHistoryPage {
    // The thread of every change in page order; a thread changed twice is listed twice.
    std::vector<std::string> thread_ids;
    std::optional<std::string> history_id;
    std::optional<std::string> next_page_token;
    // Why each entry the page held but could not name a thread by was passed over, in words a
    // user can read; the entries around it are listed as usual.
    std::vector<std::string> skipped;
};

struct ThreadIdPage {
    std::vector<std::string> thread_ids;
    std::optional<std::string> next_page_token;
    // As DriverHistoryPage::skipped, for entries of the list that name no thread.
    std::vector<std::string> skipped;
};

// (draft id, id of the draft's message).
using DraftRef = std::pair<std::string, std::string>;

// A failure that says nothing against the item asked for: the provider was busy or out of reach,
// or its answer broke off (a 429 or 5xx status, a body cut short, a lost connection), after the
// driver's own retries. A later attempt may well succeed, so work that meets one keeps its place
// and asks again instead of passing the item over.
class ProviderBusy : public http_client::RequestFailed {
public:
    explicit ProviderBusy(std::string message, std::optional<std::chrono::seconds> retry_after = std::nullopt,
                          Origin origin = Origin::Http)
        : RequestFailed(http_client::Verdict::RetryLater, std::move(message), retry_after, origin) {}
};

// A send whose answer never came whole (no answer in time, an answer that broke off, a 5xx): the
// provider may have sent the message, so it is not sent again before it is looked up.
class SendUnconfirmed : public ProviderBusy {
public:
    using ProviderBusy::ProviderBusy;
};

// A mail provider for one account. Every operation blocks until it has its answer and throws Error
// (ProviderBusy where another attempt may succeed, http_client::RequestFailed with its verdict where the
// request failed otherwise) with a one-line message on failure; the mail store runs
// them on its worker tasks. An implementation holds no mutable state, so one object serves any number of
// tasks at once.
//
// A thread, draft or history point the provider no longer has is an ordinary result for
// get_thread_metadata, list_history, modify_threads and delete_draft, and a failure for
// delete_label, get_thread_full and get_attachment.
class MailDriver {
public:
    virtual ~MailDriver() = default;

    // The point from which list_history can later report changes.
    virtual std::optional<std::string> current_history_id() const = 0;
    // Every label; an entry without an id or a name is left out.
    virtual std::vector<DriverLabel> list_labels() const = 0;
    // One page of thread ids, at most `max_count`; the last page has no token.
    virtual ThreadIdPage list_thread_ids(const std::optional<std::string>& label_id,
                                         const std::optional<std::string>& query,
                                         const std::optional<std::string>& page_token,
                                         std::uint32_t max_count) const = 0;
    // None: the provider no longer has the thread.
    virtual std::optional<DriverThreadMeta> get_thread_metadata(const std::string& thread_id) const = 0;
    // None: the start is too old to answer from, and the caller downloads the mailbox again.
    virtual std::optional<DriverHistoryPage> list_history(
        const std::string& start_history_id, const std::optional<std::string>& page_token) const = 0;
    // A thread the provider no longer has is passed over; the first failure ends the operation,
    // the threads before it staying changed.
    virtual void modify_threads(const std::vector<std::string>& thread_ids,
                                const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) const = 0;
    virtual DriverLabel create_label(const std::string& name) const = 0;
    virtual void delete_label(const std::string& label_id) const = 0;
    // The sent message's id, or the empty text when the provider gave none.
    virtual std::string send_raw(const std::string& raw,
                                 const std::optional<std::string>& thread_id) const = 0;
    // A new draft without a draft id, else that draft's content replaced; its id or the empty text.
    virtual std::string save_draft(const std::string& raw, const std::optional<std::string>& thread_id,
                                   const std::optional<std::string>& draft_id) const = 0;
    // A draft already gone counts as deleted.
    virtual void delete_draft(const std::string& draft_id) const = 0;
    // Every draft that has a message, across all pages.
    virtual std::vector<DraftRef> list_drafts() const = 0;
    virtual DriverThreadFull get_thread_full(const std::string& thread_id) const = 0;
    // The decoded content of one attachment or inline part.
    virtual std::string get_attachment(const std::string& message_id,
                                       const std::string& attachment_id) const = 0;
    // Whether the mailbox holds a message whose Message-ID header is `message_id` (with its angle
    // brackets): how a send whose answer never came is told sent or not. A provider that cannot
    // tell throws.
    virtual bool has_message_id(const std::string& message_id) const {
        throw Error("the mail provider cannot look a message up by its Message-ID: " + message_id);
    }
    // A driver of the same account with a renewed credential, for work that met a refused one;
    // none when the provider cannot renew it.
    virtual std::shared_ptr<const MailDriver> renewed() const { return nullptr; }
};

// What the mail store holds and copies into each of its tasks: copies share one immutable driver.
using MailDriverHandle = std::shared_ptr<const MailDriver>;

}  // namespace pelko::email
