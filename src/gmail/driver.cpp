// The fourteen operations of the mail driver as requests to Gmail's REST interface.

#include <fmt/format.h>

#include <atomic>

#include "gmail/gmail.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/json_nul.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::gmail {
namespace {

using email::ProviderBusy;

using OrderedJson = nlohmann::ordered_json;

constexpr std::chrono::milliseconds TRANSFER_TIMEOUT{300000};
std::atomic<std::int64_t> TRANSFER_TIMEOUT_OVERRIDE{0};

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Gmail's own guidance: a 429 and a 5xx answer are worth asking again after a pause.
bool busy_status(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

// A body that broke off on the way. One cut at the size cap would come out the same again, and one
// that timed out has already waited its whole limit: neither is worth another attempt.
bool broke_off(const http_client::TransportError& error) {
    return error.kind() == http_client::TransportError::Kind::Other &&
           error.message().find(" is larger than ") == std::string::npos;
}

// A request that never got an answer because the connection failed or broke (not a time-out, a
// cancel or a request that could not be built).
bool lost(const http_client::TransportError& error) {
    return error.kind() == http_client::TransportError::Kind::Connect ||
           error.kind() == http_client::TransportError::Kind::Other;
}

ProviderBusy busy(const Error& error) {
    const std::vector<std::string>& chain = error.chain();
    return ProviderBusy(chain.front(), std::vector<std::string>(chain.begin() + 1, chain.end()),
                        error.origin());
}

// "{operation} failed ({status}): {excerpt of the body}"; a body that could not be read whole
// leaves the excerpt empty. Gmail answered, so this is the operation's own refusal, not a failure
// of the HTTP client; a busy one is ProviderBusy.
[[noreturn]] void fail_status(std::string_view operation, const http_client::Response& response) {
    const std::string text = response.body_error ? std::string() : unicode::decode_lossy(response.body);
    Error error(fmt::format("{} failed ({}): {}", operation, http_client::status_text(response.status),
                            excerpt(text)));
    if (busy_status(response.status)) throw busy(error);
    throw error;
}

// The body of an answer whose status was accepted; a body cut short (its time-out, its size cap)
// fails with the client's error, also where the body itself is of no use, and one that broke off
// as ProviderBusy. Bad bytes and lone surrogates read as U+FFFD, so that they cost a text of one
// message, not its thread or a page of threads.
std::string whole_body(const http_client::Response& response) {
    if (response.body_error) {
        if (broke_off(*response.body_error)) throw busy(*response.body_error);
        throw *response.body_error;
    }
    return json::readable_text(response.body);
}

http_client::Response send(const std::string& token, std::string method, std::string url,
                           const std::optional<OrderedJson>& body, const Exchange& exchange) {
    http_client::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump();
    }
    request.timeout = exchange.timeout;
    request.max_body = exchange.max_body;
    return http_client::client().send(request);
}

// The pauses before the second, third and fourth attempt of a read that met a busy Gmail or a lost
// connection; Google asks for exponential back-off. Reads alone are asked again: they change
// nothing, where a send or a draft written twice would be there twice.
constexpr std::chrono::milliseconds READ_BACKOFF[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

http_client::Response read(const std::string& token, const std::string& url, const Exchange& exchange) {
    for (std::size_t attempt = 0;; ++attempt) {
        const bool last = attempt == std::size(READ_BACKOFF);
        try {
            http_client::Response response = send(token, "GET", url, std::nullopt, exchange);
            const bool again =
                busy_status(response.status) ||
                (success(response.status) && response.body_error && broke_off(*response.body_error));
            if (!again || last) return response;
        } catch (const http_client::TransportError& error) {
            if (!lost(error)) throw;
            if (last) throw busy(error);
        }
        clock::sleep_for(*clock::current(), READ_BACKOFF[attempt]);
    }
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
    if (unicode::trim_white_space(id).empty()) throw Error("invalid id: " + json::debug_quote(id));
    std::string encoded = percent::encode(id, "*-._");
    return percent::dots_only(encoded) ? percent::encoded_dots(encoded) : encoded;
}

std::string GmailDriver::get_body(const std::string& url, std::string_view operation,
                                  const Exchange& exchange) const {
    http_client::Response response = read(token, url, exchange);
    if (!success(response.status)) fail_status(operation, response);
    return whole_body(response);
}

std::optional<std::string> GmailDriver::current_history_id() const {
    return get_json<GProfile>(url("profile"), "users.getProfile").history_id;
}

std::vector<email::DriverLabel> GmailDriver::list_labels() const {
    std::vector<email::DriverLabel> labels;
    for (json::Json& element : get_json<GLabelList>(url("labels"), "labels.list").labels) {
        const json::Json* id = member(element, "id");
        const json::Json* name = member(element, "name");
        if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
        email::DriverLabel label;
        label.id = id->get<std::string>();
        label.name = name->get<std::string>();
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
    QueryPairs pairs{{"maxResults", std::to_string(max_count)}};
    if (label_id) pairs.emplace_back("labelIds", *label_id);
    if (query) pairs.emplace_back("q", *query);
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    GThreadList list = get_json<GThreadList>(url("threads", pairs), "threads.list");
    email::ThreadIdPage page;
    for (GThreadRef& thread : list.threads) page.thread_ids.push_back(std::move(thread.id));
    page.next_page_token = std::move(list.next_page_token);
    return page;
}

std::optional<email::DriverThreadMeta> GmailDriver::get_thread_metadata(const std::string& thread_id) const {
    QueryPairs pairs{{"format", "metadata"}};
    for (std::string_view header : METADATA_HEADERS)
        pairs.emplace_back("metadataHeaders", std::string(header));
    http_client::Response response =
        read(token, url("threads/" + segment(thread_id), pairs), Exchange::ordinary());
    if (response.status == 404) return std::nullopt;
    if (!success(response.status)) fail_status("threads.get(metadata)", response);
    GThread thread = record::read<GThread>(parse_thread_reply(whole_body(response)).value);
    email::DriverThreadMeta meta;
    meta.id = std::move(thread.id);
    meta.history_id = std::move(thread.history_id);
    for (const GMessage& message : thread.messages) meta.messages.push_back(message_meta(thread_id, message));
    return meta;
}

std::optional<email::DriverHistoryPage> GmailDriver::list_history(
    const std::string& start_history_id, const std::optional<std::string>& page_token) const {
    QueryPairs pairs{{"startHistoryId", start_history_id}, {"maxResults", "100"}};
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    http_client::Response response = read(token, url("history", pairs), Exchange::ordinary());
    if (response.status == 404) return std::nullopt;
    if (!success(response.status)) fail_status("history.list", response);
    GHistoryList list = record::read<GHistoryList>(json::parse_strict(whole_body(response)));
    email::DriverHistoryPage page;
    for (const GHistoryEntry& entry : list.history) {
        for (const auto* items :
             {&entry.messages_added, &entry.messages_deleted, &entry.labels_added, &entry.labels_removed}) {
            for (const GHistoryItem& item : *items) {
                if (item.message.thread_id) page.thread_ids.push_back(*item.message.thread_id);
            }
        }
    }
    page.history_id = std::move(list.history_id);
    page.next_page_token = std::move(list.next_page_token);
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
        http_client::Response response = send(
            token, "POST", url("threads/" + segment(thread_ids[i]) + "/modify"), body, Exchange::ordinary());
        if (!success(response.status) && response.status != 404) fail_status("threads.modify", response);
        whole_body(response);
    }
}

email::DriverLabel GmailDriver::create_label(const std::string& name) const {
    OrderedJson body = OrderedJson::object();
    body["name"] = name;
    body["labelListVisibility"] = "labelShow";
    body["messageListVisibility"] = "show";
    http_client::Response response = send(token, "POST", url("labels"), body, Exchange::ordinary());
    if (!success(response.status)) fail_status("labels.create", response);
    json::Json reply = json::parse_strict(whole_body(response));
    const json::Json* id = member(reply, "id");
    if (id == nullptr || !id->is_string()) throw Error("labels.create returned no id");
    email::DriverLabel label;
    label.id = id->get<std::string>();
    const json::Json* given = member(reply, "name");
    label.name = given != nullptr && given->is_string() ? given->get<std::string>() : name;
    label.kind = "user";
    if (const json::Json* color = member(reply, "color")) label.color = *color;
    label.payload = std::move(reply);
    return label;
}

void GmailDriver::delete_label(const std::string& label_id) const {
    http_client::Response response =
        send(token, "DELETE", url("labels/" + segment(label_id)), std::nullopt, Exchange::ordinary());
    if (!success(response.status)) fail_status("labels.delete", response);
    whole_body(response);
}

std::string GmailDriver::send_raw(const std::string& raw, const std::optional<std::string>& thread_id) const {
    http_client::Response response =
        send(token, "POST", url("messages/send"), raw_message(raw, thread_id), Exchange::upload());
    if (!success(response.status)) fail_status("messages.send", response);
    return id_or_empty(json::parse_strict(whole_body(response)));
}

std::string GmailDriver::save_draft(const std::string& raw, const std::optional<std::string>& thread_id,
                                    const std::optional<std::string>& draft_id) const {
    OrderedJson body = OrderedJson::object();
    body["message"] = raw_message(raw, thread_id);
    http_client::Response response =
        draft_id ? send(token, "PUT", url("drafts/" + segment(*draft_id)), body, Exchange::upload())
                 : send(token, "POST", url("drafts"), body, Exchange::upload());
    if (!success(response.status)) fail_status("drafts.save", response);
    return id_or_empty(json::parse_strict(whole_body(response)));
}

void GmailDriver::delete_draft(const std::string& draft_id) const {
    http_client::Response response =
        send(token, "DELETE", url("drafts/" + segment(draft_id)), std::nullopt, Exchange::ordinary());
    if (!success(response.status) && response.status != 404) fail_status("drafts.delete", response);
    whole_body(response);
}

std::vector<email::DraftRef> GmailDriver::list_drafts() const {
    std::vector<email::DraftRef> drafts;
    std::optional<std::string> page_token;
    do {
        QueryPairs pairs{{"maxResults", "100"}};
        if (page_token) pairs.emplace_back("pageToken", *page_token);
        GDraftList page = get_json<GDraftList>(url("drafts", pairs), "drafts.list");
        for (GDraft& draft : page.drafts) {
            if (draft.message) drafts.emplace_back(std::move(draft.id), std::move(draft.message->id));
        }
        page_token = std::move(page.next_page_token);
    } while (page_token);
    return drafts;
}

email::DriverThreadFull GmailDriver::get_thread_full(const std::string& thread_id) const {
    return read_full_thread(get_body(url("threads/" + segment(thread_id), {{"format", "full"}}),
                                     "threads.get(full)", Exchange::full_thread()));
}

std::string GmailDriver::get_attachment(const std::string& message_id,
                                        const std::string& attachment_id) const {
    GAttachment attachment = get_json<GAttachment>(
        url("messages/" + segment(message_id) + "/attachments/" + segment(attachment_id)),
        "messages.attachments.get", Exchange::download());
    if (!attachment.data) throw Error("attachment has no data");
    return decode_base64url(*attachment.data);
}

}  // namespace pelko::gmail
