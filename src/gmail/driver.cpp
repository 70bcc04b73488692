// The fourteen operations of the mail driver as requests to Gmail's REST interface.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "gmail/gmail.hpp"
#include "google/google.hpp"
#include "net/outcome.hpp"
#include "util/clock.hpp"
#include "util/json_nul.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::gmail {
namespace {

using email::ProviderBusy;
using http_client::Outcome;
using http_client::RequestFailed;
using http_client::Verdict;

using OrderedJson = nlohmann::ordered_json;

// Each operation of the mailbox as a request kind: the unit a failure of it costs is what the
// operation was asked for.
constexpr http_client::RequestKind GET_PROFILE{"gmail users.getProfile", "account"};
constexpr http_client::RequestKind LIST_LABELS{"gmail labels.list", "account"};
constexpr http_client::RequestKind LIST_THREADS{"gmail threads.list", "page"};
constexpr http_client::RequestKind GET_THREAD_METADATA{"gmail threads.get(metadata)", "thread"};
constexpr http_client::RequestKind LIST_HISTORY{"gmail history.list", "page"};
constexpr http_client::RequestKind MODIFY_THREAD{"gmail threads.modify", "thread"};
constexpr http_client::RequestKind CREATE_LABEL{"gmail labels.create", "label"};
constexpr http_client::RequestKind DELETE_LABEL{"gmail labels.delete", "label"};
constexpr http_client::RequestKind SEND_MESSAGE{"gmail messages.send", "message"};
constexpr http_client::RequestKind FIND_MESSAGE{"gmail messages.list", "message"};
constexpr http_client::RequestKind SAVE_DRAFT{"gmail drafts.save", "draft"};
constexpr http_client::RequestKind DELETE_DRAFT{"gmail drafts.delete", "draft"};
constexpr http_client::RequestKind LIST_DRAFTS{"gmail drafts.list", "page"};
constexpr http_client::RequestKind GET_THREAD_FULL{"gmail threads.get(full)", "thread"};
constexpr http_client::RequestKind GET_ATTACHMENT{"gmail messages.attachments.get", "attachment"};

constexpr std::chrono::milliseconds TRANSFER_TIMEOUT{300000};
std::atomic<std::int64_t> TRANSFER_TIMEOUT_OVERRIDE{0};

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A 404 is the answer of its own for the operations where a gone thread, draft or history point
// is an ordinary result (and a failure the operation words itself for the others).
const http_client::Rules GONE_IS_AN_ANSWER{{404}};

// The answer did not come or stopped coming within its time: asked again at once it would wait
// the whole limit once more.
bool timed_out(const Outcome& outcome) {
    return outcome.reason == "no answer in time" || outcome.reason == "the answer stalled before its end";
}

// The failure of an operation as its walk reads it back, with the verdict and the pause Gmail
// asked for: "{operation} failed ({status}): {excerpt of the body}" where Gmail answered with a
// status, "{operation} failed: {reason}" where no whole answer came.
std::string failure_text(std::string_view operation, const Outcome& outcome) {
    const http_client::Response& response = outcome.response;
    std::string message;
    if (response.status != 0 && !success(response.status)) {
        const std::string text = response.body_error ? std::string() : unicode::decode_lossy(response.body);
        message = fmt::format("{} failed ({}): {}", operation, http_client::status_text(response.status),
                              excerpt(text));
    } else {
        message = fmt::format("{} failed: {}", operation, outcome.reason);
    }
    return message;
}

// Where Gmail answered with a status, the failure is the operation's own refusal, not one of the
// way to it.
Error::Origin origin_of(const Outcome& outcome) {
    const std::uint16_t status = outcome.response.status;
    return status != 0 && !success(status) ? Error::Origin::Program : Error::Origin::Http;
}

[[noreturn]] void fail(std::string_view operation, const Outcome& outcome) {
    std::string message = failure_text(operation, outcome);
    if (outcome.verdict == Verdict::RetryLater)
        throw ProviderBusy(std::move(message), outcome.retry_after, origin_of(outcome));
    throw RequestFailed(outcome.verdict, std::move(message), outcome.retry_after, origin_of(outcome));
}

// The status of an answer the operation took (a 2xx, or a 404 it reads itself) that it does not
// accept: the operation's own refusal.
[[noreturn]] void fail_status(std::string_view operation, const Outcome& outcome) {
    Outcome refused = outcome;
    refused.verdict = Verdict::Refused;
    fail(operation, refused);
}

// The body of a taken answer. Bad bytes and lone surrogates read as U+FFFD, so that they cost a
// text of one message, not its thread or a page of threads.
std::string whole_body(const Outcome& outcome) { return json::readable_text(outcome.response.body); }

// The strict reader's words without the names of this program's records ("expected struct
// GThread" reads "expected an object"): the text reaches the user.
std::string reader_words(std::string_view message) {
    std::string out(message);
    for (std::size_t at = out.find("struct G"); at != std::string::npos; at = out.find("struct G", at)) {
        std::size_t end = at + std::string_view("struct G").size();
        while (end < out.size() && std::isalnum(static_cast<unsigned char>(out[end]))) ++end;
        out.replace(at, end - at, "an object");
    }
    return out;
}

// A body that is not what the operation asked for: refused, since asked again at once Gmail
// would give the same.
[[noreturn]] void fail_reading(std::string_view operation, std::string_view what) {
    throw RequestFailed(Verdict::Refused, fmt::format("{} failed: {}", operation, what), std::nullopt,
                        Error::Origin::Json);
}

json::Json parse_reply(std::string_view operation, std::string_view body) {
    try {
        return json::parse_strict(body);
    } catch (const json::ReadError&) {
        fail_reading(operation, "the answer is not JSON");
    }
}

template <class T>
T read_reply(std::string_view operation, const json::Json& value) {
    try {
        return record::read<T>(value);
    } catch (const json::ReadError& e) {
        fail_reading(operation, "the answer is not what was asked for: " + reader_words(e.message()));
    }
}

Outcome send(const http_client::RequestKind& kind, const GmailDriver& driver, std::string method,
             std::string url, const std::optional<OrderedJson>& body, const Exchange& exchange,
             const http_client::Rules& rules = {}) {
    http_client::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer " + driver.token, true});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump();
    }
    request.timeout = exchange.timeout;
    request.max_body = exchange.max_body;
    Outcome outcome = http_client::exchange(kind, request, rules);
    // Gmail no longer takes the token: the cached one is dropped, so that the next driver of the
    // account (a command, a renewed pull) asks for a fresh one instead of meeting the same refusal.
    if (outcome.verdict == Verdict::Reauthorise) google::drop_cached_access(driver.account);
    return outcome;
}

// The pauses before the second, third and fourth attempt of a read that met a busy Gmail or a lost
// connection; Google asks for exponential back-off. Reads alone are asked again: they change
// nothing, where a send or a draft written twice would be there twice. A pause Gmail asks for
// (Retry-After) is waited when it is no longer than the longest one here; a longer one fails the
// read at once with the pause, which is the unit's to wait with its mark, not this request's. A
// read that timed out is not asked again here: it has already waited its whole limit.
constexpr std::chrono::milliseconds READ_BACKOFF[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

// The answer taken, or the operation's failure.
Outcome read(const http_client::RequestKind& kind, std::string_view operation, const GmailDriver& driver,
             const std::string& url, const Exchange& exchange, const http_client::Rules& rules = {}) {
    for (std::size_t attempt = 0;; ++attempt) {
        Outcome outcome = send(kind, driver, "GET", url, std::nullopt, exchange, rules);
        if (outcome.taken()) return outcome;
        const bool again =
            outcome.verdict == Verdict::RetryLater && !timed_out(outcome) &&
            attempt < std::size(READ_BACKOFF) &&
            (!outcome.retry_after || *outcome.retry_after <= READ_BACKOFF[std::size(READ_BACKOFF) - 1]);
        if (!again) fail(operation, outcome);
        clock::sleep_for(*clock::current(),
                         std::max<std::chrono::milliseconds>(
                             READ_BACKOFF[attempt], outcome.retry_after.value_or(std::chrono::seconds(0))));
    }
}

// A write: asked once, its answer taken or the operation's failure.
Outcome write(const http_client::RequestKind& kind, std::string_view operation, const GmailDriver& driver,
              std::string method, std::string url, const std::optional<OrderedJson>& body,
              const Exchange& exchange, const http_client::Rules& rules = {}) {
    Outcome outcome = send(kind, driver, std::move(method), std::move(url), body, exchange, rules);
    if (!outcome.taken()) fail(operation, outcome);
    return outcome;
}

// The value of a key of a reply object; null when the reply is no object or lacks the key.
const json::Json* member(const json::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string id_or_empty(const json::Json& reply) {
    const json::Json* id = member(reply, "id");
    return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

// The message of a send or a draft: `raw` unpadded base64url, `threadId` only when given.
OrderedJson raw_message(const std::string& raw, const std::optional<std::string>& thread_id) {
    OrderedJson message = OrderedJson::object();
    message["raw"] = encode_base64url(raw);
    if (thread_id) message["threadId"] = *thread_id;
    return message;
}

}  // namespace

std::chrono::milliseconds transfer_timeout() {
    auto value = TRANSFER_TIMEOUT_OVERRIDE.load();
    return value > 0 ? std::chrono::milliseconds(value) : TRANSFER_TIMEOUT;
}

void set_transfer_timeout(std::chrono::milliseconds timeout) { TRANSFER_TIMEOUT_OVERRIDE = timeout.count(); }

Exchange Exchange::ordinary() { return {google::exchange_timeout(), http_client::MAX_BODY_BYTES}; }
Exchange Exchange::full_thread() { return {google::exchange_timeout(), LARGE_BODY_BYTES}; }
Exchange Exchange::upload() { return {transfer_timeout(), http_client::MAX_BODY_BYTES}; }
Exchange Exchange::download() { return {transfer_timeout(), LARGE_BODY_BYTES}; }

GmailDriver GmailDriver::for_account(const std::string& account) {
    return GmailDriver(account, google::access_token(account));
}

email::MailDriverHandle GmailDriver::handle() const { return std::make_shared<const GmailDriver>(*this); }

std::string GmailDriver::url(std::string_view path, const QueryPairs& pairs) const {
    std::string out = google::endpoint(GMAIL_ORIGIN, fmt::format("{}/{}", MAILBOX_PATH, path));
    out += "?quotaUser=" + percent::form_encode(account);
    for (const auto& [name, value] : pairs)
        out += "&" + percent::form_encode(name) + "=" + percent::form_encode(value);
    return out;
}

std::string GmailDriver::segment(std::string_view id) {
    // The characters the form encoding keeps, but a space as "%20": in a path "+" is a plus sign,
    // which would name another id. Dots are kept, and a segment of dots alone would climb the path.
    // An empty segment, or one of white space alone, would name the collection ("threads/")
    // instead of an id, as the cloud's paths refuse it.
    // A NUL names no id of the mailbox.
    if (unicode::trim_white_space(id).empty() || id.find('\0') != std::string_view::npos)
        throw Error("invalid id: " + json::debug_quote(id));
    std::string encoded = percent::encode(id, "*-._");
    return percent::dots_only(encoded) ? percent::encoded_dots(encoded) : encoded;
}

namespace {

// The body of a GET's answer, under the rules of read().
std::string get_body(const http_client::RequestKind& kind, std::string_view operation,
                     const GmailDriver& driver, const std::string& url, const Exchange& exchange) {
    return whole_body(read(kind, operation, driver, url, exchange));
}

// GETs the URL and reads the answer as T; the failure of the operation otherwise.
template <class T>
T get_json(const http_client::RequestKind& kind, std::string_view operation, const GmailDriver& driver,
           const std::string& url, const Exchange& exchange = Exchange::ordinary()) {
    return read_reply<T>(operation, parse_reply(operation, get_body(kind, operation, driver, url, exchange)));
}

// An id of a list's entry as the mailbox may hold it: a string without NUL; else why not.
std::optional<std::string> listed_id(const json::Json* id, std::string& why) {
    if (id == nullptr || !id->is_string()) {
        why = "an entry names no thread id";
        return std::nullopt;
    }
    std::string text = id->get<std::string>();
    if (text.find('\0') != std::string::npos) {
        why = "an entry's thread id " + json::debug_quote(text) + " holds a NUL character";
        return std::nullopt;
    }
    if (unicode::trim_white_space(text).empty()) {
        why = "an entry's thread id is empty";
        return std::nullopt;
    }
    return text;
}

// The optional string of a list's reply (a page token, a history id); a value of another type
// reads as none, so that the page's entries still count.
// A NUL names no page and no point of the mailbox, and no text of the database takes one.
std::optional<std::string> optional_text(const json::Json& reply, const char* key) {
    const json::Json* value = member(reply, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string text = value->get<std::string>();
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> GmailDriver::current_history_id() const {
    constexpr std::string_view OPERATION = "users.getProfile";
    std::optional<std::string> history_id =
        get_json<GProfile>(GET_PROFILE, OPERATION, *this, url("profile")).history_id;
    if (history_id && history_id->find('\0') != std::string::npos)
        fail_reading(OPERATION,
                     "the history id " + json::debug_quote(*history_id) + " holds a NUL character");
    return history_id;
}

std::vector<email::DriverLabel> GmailDriver::list_labels() const {
    std::vector<email::DriverLabel> labels;
    for (json::Json& element :
         get_json<GLabelList>(LIST_LABELS, "labels.list", *this, url("labels")).labels) {
        const json::Json* id = member(element, "id");
        const json::Json* name = member(element, "name");
        if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
        email::DriverLabel label;
        label.id = id->get<std::string>();
        // The user's own name, or anyone's who shares the mailbox: shown as a name, so made fit to
        // show here where it enters.
        label.name = unicode::shown_text(name->get<std::string>());
        const json::Json* type = member(element, "type");
        label.kind = type != nullptr && type->is_string() && *type == "user" ? "user" : "system";
        if (const json::Json* color = member(element, "color")) label.color = *color;
        label.payload = std::move(element);
        labels.push_back(std::move(label));
    }
    return labels;
}

email::ThreadIdPage GmailDriver::list_thread_ids(const std::optional<std::string>& label_id,
                                                 const std::optional<std::string>& query,
                                                 const std::optional<std::string>& page_token,
                                                 std::uint32_t max_count) const {
    constexpr std::string_view OPERATION = "threads.list";
    QueryPairs pairs{{"maxResults", std::to_string(max_count)}};
    if (label_id) pairs.emplace_back("labelIds", *label_id);
    if (query) pairs.emplace_back("q", *query);
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    const json::Json reply = parse_reply(
        OPERATION, get_body(LIST_THREADS, OPERATION, *this, url("threads", pairs), Exchange::ordinary()));
    if (!reply.is_object()) fail_reading(OPERATION, "the answer is not a page of threads");
    // Each entry is read on its own: one that names no thread costs itself, not the page.
    email::ThreadIdPage page;
    if (const json::Json* threads = member(reply, "threads"); threads != nullptr && !threads->is_null()) {
        if (!threads->is_array()) fail_reading(OPERATION, "the answer's threads are not a list");
        for (const json::Json& entry : *threads) {
            std::string why;
            if (std::optional<std::string> id = listed_id(member(entry, "id"), why))
                page.thread_ids.push_back(std::move(*id));
            else
                page.skipped.push_back(why);
        }
    }
    page.next_page_token = optional_text(reply, "nextPageToken");
    return page;
}

std::optional<email::DriverThreadMeta> GmailDriver::get_thread_metadata(const std::string& thread_id) const {
    constexpr std::string_view OPERATION = "threads.get(metadata)";
    QueryPairs pairs{{"format", "metadata"}};
    for (std::string_view header : METADATA_HEADERS)
        pairs.emplace_back("metadataHeaders", std::string(header));
    const Outcome outcome =
        read(GET_THREAD_METADATA, OPERATION, *this, url("threads/" + segment(thread_id), pairs),
             Exchange::ordinary(), GONE_IS_AN_ANSWER);
    if (outcome.response.status == 404) return std::nullopt;
    json::Json value;
    try {
        value = parse_thread_reply(whole_body(outcome)).value;
    } catch (const json::ReadError&) {
        fail_reading(OPERATION, "the answer is not JSON");
    }
    try {
        repair_thread_reply(value, thread_id);
    } catch (const json::ReadError& e) {
        fail_reading(OPERATION, e.message());
    }
    GThread thread = read_reply<GThread>(OPERATION, value);
    email::DriverThreadMeta meta;
    // The thread is the one asked for, whatever id the answer wrote.
    meta.id = thread_id;
    meta.history_id = std::move(thread.history_id);
    for (const GMessage& message : thread.messages) meta.messages.push_back(message_meta(thread_id, message));
    return meta;
}

std::optional<email::DriverHistoryPage> GmailDriver::list_history(
    const std::string& start_history_id, const std::optional<std::string>& page_token) const {
    constexpr std::string_view OPERATION = "history.list";
    QueryPairs pairs{{"startHistoryId", start_history_id}, {"maxResults", "100"}};
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    const Outcome outcome =
        read(LIST_HISTORY, OPERATION, *this, url("history", pairs), Exchange::ordinary(), GONE_IS_AN_ANSWER);
    if (outcome.response.status == 404) return std::nullopt;
    const json::Json reply = parse_reply(OPERATION, whole_body(outcome));
    if (!reply.is_object()) fail_reading(OPERATION, "the answer is not a page of history");
    // Each change is read on its own: one that names no thread costs itself, not the page, so
    // that the threads of the others arrive and the page's history point is still taken.
    email::DriverHistoryPage page;
    if (const json::Json* history = member(reply, "history"); history != nullptr && !history->is_null()) {
        if (!history->is_array()) fail_reading(OPERATION, "the answer's history is not a list");
        for (const json::Json& entry : *history) {
            if (!entry.is_object()) {
                page.skipped.push_back("a history entry is not an object");
                continue;
            }
            for (const char* key : {"messagesAdded", "messagesDeleted", "labelsAdded", "labelsRemoved"}) {
                const json::Json* items = member(entry, key);
                if (items == nullptr || items->is_null()) continue;
                if (!items->is_array()) {
                    page.skipped.push_back(fmt::format("a history entry's {} is not a list", key));
                    continue;
                }
                for (const json::Json& item : *items) {
                    const json::Json* message = member(item, "message");
                    const json::Json* thread = message != nullptr ? member(*message, "threadId") : nullptr;
                    // A change without a thread id names nothing to read again, as before.
                    if (message != nullptr && message->is_object() &&
                        (thread == nullptr || thread->is_null()))
                        continue;
                    std::string why;
                    if (std::optional<std::string> id = listed_id(thread, why))
                        page.thread_ids.push_back(std::move(*id));
                    else
                        page.skipped.push_back(why);
                }
            }
        }
    }
    page.history_id = optional_text(reply, "historyId");
    page.next_page_token = optional_text(reply, "nextPageToken");
    return page;
}

void GmailDriver::modify_threads(const std::vector<std::string>& thread_ids,
                                 const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const {
    OrderedJson body = OrderedJson::object();
    body["addLabelIds"] = add;
    body["removeLabelIds"] = remove;
    for (std::size_t i = 0; i < thread_ids.size(); ++i) {
        // Gmail limits how fast one user's mailbox may be changed; a pause between batches keeps
        // a large selection under that limit.
        if (i > 0 && i % MODIFY_CHUNK == 0) clock::sleep_for(*clock::current(), MODIFY_PAUSE);
        write(MODIFY_THREAD, "threads.modify", *this, "POST",
              url("threads/" + segment(thread_ids[i]) + "/modify"), body, Exchange::ordinary(),
              GONE_IS_AN_ANSWER);
    }
}

email::DriverLabel GmailDriver::create_label(const std::string& name) const {
    constexpr std::string_view OPERATION = "labels.create";
    OrderedJson body = OrderedJson::object();
    body["name"] = name;
    body["labelListVisibility"] = "labelShow";
    body["messageListVisibility"] = "show";
    json::Json reply = parse_reply(OPERATION, whole_body(write(CREATE_LABEL, OPERATION, *this, "POST",
                                                               url("labels"), body, Exchange::ordinary())));
    const json::Json* id = member(reply, "id");
    if (id == nullptr || !id->is_string()) throw Error("labels.create returned no id");
    email::DriverLabel label;
    label.id = id->get<std::string>();
    const json::Json* given = member(reply, "name");
    label.name =
        unicode::shown_text(given != nullptr && given->is_string() ? given->get<std::string>() : name);
    label.kind = "user";
    if (const json::Json* color = member(reply, "color")) label.color = *color;
    label.payload = std::move(reply);
    return label;
}

void GmailDriver::delete_label(const std::string& label_id) const {
    constexpr std::string_view OPERATION = "labels.delete";
    const Outcome outcome =
        write(DELETE_LABEL, OPERATION, *this, "DELETE", url("labels/" + segment(label_id)), std::nullopt,
              Exchange::ordinary(), GONE_IS_AN_ANSWER);
    // A label already gone is a failure of its own here, as the mail store words it.
    if (outcome.response.status == 404) fail_status(OPERATION, outcome);
}

std::string GmailDriver::send_raw(const std::string& raw, const std::optional<std::string>& thread_id) const {
    constexpr std::string_view OPERATION = "messages.send";
    const Outcome outcome = send(SEND_MESSAGE, *this, "POST", url("messages/send"),
                                 raw_message(raw, thread_id), Exchange::upload());
    if (!outcome.taken()) {
        // Gmail may have sent a message whose answer never came whole; one it refused, or a
        // request that never reached it, was not sent.
        const std::uint16_t status = outcome.response.status;
        const bool unconfirmed = outcome.verdict == Verdict::RetryLater && status != 429 && status != 403 &&
                                 outcome.reason != "the service could not be reached";
        if (unconfirmed)
            throw email::SendUnconfirmed(failure_text(OPERATION, outcome), outcome.retry_after,
                                         origin_of(outcome));
        fail(OPERATION, outcome);
    }
    // Sent: an answer that does not read still means Gmail took the message.
    return id_or_empty(json::Json::parse(whole_body(outcome), nullptr, false));
}

bool GmailDriver::has_message_id(const std::string& message_id) const {
    constexpr std::string_view OPERATION = "messages.list";
    // The search names the id without its angle brackets.
    std::string_view bare = unicode::trim_white_space(message_id);
    if (bare.size() >= 2 && bare.front() == '<' && bare.back() == '>') bare = bare.substr(1, bare.size() - 2);
    const QueryPairs pairs{
        {"q", "rfc822msgid:" + std::string(bare)}, {"includeSpamTrash", "true"}, {"maxResults", "1"}};
    const json::Json reply = parse_reply(
        OPERATION, get_body(FIND_MESSAGE, OPERATION, *this, url("messages", pairs), Exchange::ordinary()));
    if (!reply.is_object()) fail_reading(OPERATION, "the answer is not a page of messages");
    const json::Json* messages = member(reply, "messages");
    if (messages == nullptr || messages->is_null()) return false;
    if (!messages->is_array()) fail_reading(OPERATION, "the answer's messages are not a list");
    return !messages->empty();
}

email::MailDriverHandle GmailDriver::renewed() const {
    google::drop_cached_access(account);
    return for_account(account).handle();
}

std::string GmailDriver::save_draft(const std::string& raw, const std::optional<std::string>& thread_id,
                                    const std::optional<std::string>& draft_id) const {
    constexpr std::string_view OPERATION = "drafts.save";
    OrderedJson body = OrderedJson::object();
    body["message"] = raw_message(raw, thread_id);
    const Outcome outcome =
        draft_id ? write(SAVE_DRAFT, OPERATION, *this, "PUT", url("drafts/" + segment(*draft_id)), body,
                         Exchange::upload())
                 : write(SAVE_DRAFT, OPERATION, *this, "POST", url("drafts"), body, Exchange::upload());
    return id_or_empty(parse_reply(OPERATION, whole_body(outcome)));
}

void GmailDriver::delete_draft(const std::string& draft_id) const {
    write(DELETE_DRAFT, "drafts.delete", *this, "DELETE", url("drafts/" + segment(draft_id)), std::nullopt,
          Exchange::ordinary(), GONE_IS_AN_ANSWER);
}

std::vector<email::DraftRef> GmailDriver::list_drafts() const {
    constexpr std::string_view OPERATION = "drafts.list";
    std::vector<email::DraftRef> drafts;
    std::optional<std::string> page_token;
    do {
        QueryPairs pairs{{"maxResults", "100"}};
        if (page_token) pairs.emplace_back("pageToken", *page_token);
        const json::Json reply = parse_reply(
            OPERATION, get_body(LIST_DRAFTS, OPERATION, *this, url("drafts", pairs), Exchange::ordinary()));
        if (!reply.is_object()) fail_reading(OPERATION, "the answer is not a page of drafts");
        // A draft entry that does not read costs itself, not the page.
        if (const json::Json* list = member(reply, "drafts"); list != nullptr && list->is_array()) {
            for (const json::Json& entry : *list) {
                const json::Json* id = member(entry, "id");
                const json::Json* message = member(entry, "message");
                const json::Json* message_id = message != nullptr ? member(*message, "id") : nullptr;
                if (id == nullptr || !id->is_string() || message_id == nullptr || !message_id->is_string())
                    continue;
                drafts.emplace_back(unicode::replace_nul(id->get<std::string>()),
                                    unicode::replace_nul(message_id->get<std::string>()));
            }
        }
        page_token = optional_text(reply, "nextPageToken");
    } while (page_token);
    return drafts;
}

email::DriverThreadFull GmailDriver::get_thread_full(const std::string& thread_id) const {
    constexpr std::string_view OPERATION = "threads.get(full)";
    const std::string body =
        get_body(GET_THREAD_FULL, OPERATION, *this,
                 url("threads/" + segment(thread_id), {{"format", "full"}}), Exchange::full_thread());
    try {
        return read_full_thread(body, thread_id);
    } catch (const json::ReadError& e) {
        fail_reading(OPERATION, "the answer is not what was asked for: " + reader_words(e.message()));
    }
}

std::string GmailDriver::get_attachment(const std::string& message_id,
                                        const std::string& attachment_id) const {
    GAttachment attachment = get_json<GAttachment>(
        GET_ATTACHMENT, "messages.attachments.get", *this,
        url("messages/" + segment(message_id) + "/attachments/" + segment(attachment_id)),
        Exchange::download());
    if (!attachment.data) throw Error("attachment has no data");
    return decode_base64url(*attachment.data);
}

}  // namespace pelko::gmail
