/*
 * Plays the Gmail API for tests from a mailbox held in memory. GMime parses raw mail into the JSON
 * payload shape of that API, with the bytes of named attachments kept apart under ids of their
 * own. Requests under PREFIX reach one handler, which picks a branch by method and path segments
 * and reads or changes the mailbox. The set-up calls and the handler share one mutex, so a test
 * can change the mailbox while requests arrive. The history id has to hold a value before threads
 * or history are asked for, since those answers dereference it.
 */
#include "support/fake_gmail.hpp"

#include <gmime/gmime.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gmail/gmail.hpp"
#include "util/glib.hpp"
#include "util/percent.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

void ensure_gmime() {
    static std::once_flag once;
    // GMime has to be initialised before its first use; call_once makes threads that arrive
    // together wait until that is done.
    std::call_once(once, [] { g_mime_init(); });
}

bool same_name(const std::string& a, const std::string& b) {
    // The sizes are compared first, which keeps std::equal from reading past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

Json headers_of(GMimeObject* object) {
    // An array of name and value pairs, not an object, so order and repeats survive: two Received
    // headers stay two entries.
    Json headers = Json::array();
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* value = g_mime_header_get_value(header);
        // A header without a value becomes an empty string, as a null pointer cannot be made into
        // a JSON string.
        headers.push_back(
            {{"name", g_mime_header_get_name(header)}, {"value", value != nullptr ? value : ""}});
    }
    return headers;
}

// The transfer-decoded bytes of a leaf.
std::string content_of(GMimeObject* object) {
    auto stream = glib::take(g_mime_stream_mem_new());
    if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
        // Writing through the data wrapper undoes the transfer encoding, so a base64 part yields
        // its plain bytes. A part without content leaves the stream empty.
        if (wrapper != nullptr) g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // An attached message counts as a leaf whose content is its whole text, headers included.
        if (inner != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
    }
    // The array belongs to the stream, so its bytes are copied out before the stream is released
    // on return.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Builds the JSON of one part and calls itself for the children of a multipart. The headers come
// from the caller because the top part shows more than its own. Attachment bytes are gathered in
// the map across the whole recursion.
Json part_json(GMimeObject* object, Json headers, const std::string& part_id, const std::string& message_id,
               std::map<std::string, std::string>* attachments) {
    Json part = Json::object();
    part["partId"] = part_id;
    // GMime returns a newly allocated string here, which the pointer frees; the filename below
    // stays owned by the part.
    glib::GPtr<char> mime(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
    part["mimeType"] = mime.get();
    const char* filename = GMIME_IS_PART(object) ? g_mime_part_get_filename(GMIME_PART(object)) : nullptr;
    part["filename"] = filename != nullptr ? filename : "";
    part["headers"] = std::move(headers);
    if (GMIME_IS_MULTIPART(object)) {
        part["body"] = {{"size", 0}};
        Json children = Json::array();
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            GMimeObject* child = g_mime_multipart_get_part(multipart, i);
            // Ids give the path from the top: the top part has an empty id, its first child is
            // "0", and that child's second child is "0.1".
            std::string child_id = part_id.empty() ? std::to_string(i) : part_id + "." + std::to_string(i);
            children.push_back(part_json(child, headers_of(child), child_id, message_id, attachments));
        }
        part["parts"] = std::move(children);
        return part;
    }
    std::string bytes = content_of(object);
    Json body = {{"size", bytes.size()}};
    // A leaf with a filename gives an id in place of its data: part "0.1" of message m1 becomes
    // att-m1-0.1. Other leaves carry their bytes inline as base64url. The size is that of the
    // decoded bytes in both cases.
    if (filename != nullptr && *filename != '\0') {
        std::string id = "att-" + message_id + "-" + (part_id.empty() ? "root" : part_id);
        body["attachmentId"] = id;
        // Without a map the id still appears in the payload, but the bytes are not kept.
        if (attachments != nullptr) (*attachments)[id] = bytes;
    } else {
        body["data"] = gmail::encode_base64url(bytes);
    }
    part["body"] = std::move(body);
    return part;
}

std::vector<std::string> segments_after_prefix(const std::string& path) {
    std::vector<std::string> segments;
    // The path must start with PREFIX, which the registered route ensures.
    std::string rest = path.substr(std::string(FakeGmail::PREFIX).size());
    std::size_t start = 0;
    while (true) {
        std::size_t slash = rest.find('/', start);
        // Splitting comes before decoding, so an encoded slash stays inside its segment. For the
        // last segment slash is npos, and substr cuts the oversized length at the end of the text.
        // An empty rest still gives one empty segment, so the handler may read at[0] unchecked.
        segments.push_back(percent::form_decode(rest.substr(start, slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                                   const std::string& name) {
    // A parameter may be repeated, as metadataHeaders is; the values keep the order of the query.
    std::vector<std::string> values;
    for (const auto& [key, value] : pairs) {
        if (key == name) values.push_back(value);
    }
    return values;
}

std::optional<std::string> value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    const std::string& name) {
    auto values = values_of(pairs, name);
    if (values.empty()) return std::nullopt;
    // The first value wins when a name is repeated.
    return values.front();
}

FakeResponse answer(int status, const Json& body) { return FakeResponse::json(status, body.dump()); }
FakeResponse not_found() {
    return answer(404, {{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
}

}  // namespace

std::string mail_fixture(const std::string& name) {
    const std::string path = std::string(PELKO_SOURCE_DIR) + "/tests/fixtures/mail/" + name + ".eml";
    // Binary mode leaves the bytes of the mail, line ends included, as they are on disk.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no mail fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json gmail_payload(const std::string& raw, const std::string& message_id,
                   std::map<std::string, std::string>* attachments) {
    ensure_gmime();
    auto stream = glib::take(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    auto parser = glib::take(g_mime_parser_new_with_stream(stream.get()));
    auto message = glib::take(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) throw std::runtime_error("fake gmail: the message does not parse");
    // The root is borrowed from the message, which therefore has to stay alive until the JSON is
    // built.
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    if (root == nullptr) throw std::runtime_error("fake gmail: the message has no body");
    // The top level carries every header of the message, as Gmail's payload does: GMime keeps the
    // message's own and the Content ones of its top part apart.
    Json headers = headers_of(GMIME_OBJECT(message.get()));
    for (Json& header : headers_of(root)) headers.push_back(std::move(header));
    return part_json(root, std::move(headers), "", message_id, attachments);
}

FakeGmail::FakeGmail(FakeGoogle& google) : google_(google) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        // The handler captures this, so the object must stay at its address for as long as the
        // server may call it.
        google_.http().on(method, std::string(PREFIX) + "*",
                          [this](const RecordedRequest& request) { return handle(request); });
    }
}

void FakeGmail::add_message(const std::string& thread_id, const std::string& message_id,
                            const std::string& raw, std::vector<std::string> label_ids,
                            std::optional<std::string> internal_date, std::string snippet) {
    std::map<std::string, std::string> found;
    // Parsing runs before the lock is taken and before anything is stored, so mail that does not
    // parse throws and leaves the mailbox as it was.
    Json payload = gmail_payload(raw, message_id, &found);
    std::lock_guard lock(mutex_);
    // merge does not overwrite: when an attachment id is already present, the earlier bytes stay.
    attachments_.merge(found);
    auto thread =
        std::find_if(threads_.begin(), threads_.end(), [&](const Thread& t) { return t.id == thread_id; });
    // A new thread goes to the end, so threads are listed in the order in which their first
    // messages were added.
    if (thread == threads_.end()) thread = threads_.insert(threads_.end(), Thread{thread_id, {}});
    thread->messages.push_back(Message{message_id, std::move(label_ids), std::move(internal_date),
                                       std::move(snippet), std::move(payload)});
}

// Runs edit on the stored payload with the mutex held, so no request sees it half changed. Only
// the first message with the id is edited, and an unknown id throws.
void FakeGmail::edit_payload(const std::string& message_id, const std::function<void(Json&)>& edit) {
    std::lock_guard lock(mutex_);
    for (Thread& thread : threads_)
        for (Message& message : thread.messages)
            if (message.id == message_id) return edit(message.payload);
    throw std::runtime_error("fake gmail: no message " + message_id);
}

void FakeGmail::set_history_id(std::string id) {
    std::lock_guard lock(mutex_);
    history_id_ = std::move(id);
}

void FakeGmail::add_label(Json label) {
    std::lock_guard lock(mutex_);
    labels_.push_back(std::move(label));
}

void FakeGmail::set_history(std::vector<Json> entries_per_page, long oldest) {
    std::lock_guard lock(mutex_);
    // Each element holds the entries of one page, and its index serves as the page token.
    history_pages_ = std::move(entries_per_page);
    oldest_history_ = oldest;
}

void FakeGmail::add_draft(std::string id, std::optional<std::string> message_id) {
    std::lock_guard lock(mutex_);
    drafts_.emplace_back(std::move(id), std::move(message_id));
}

void FakeGmail::set_drafts_per_page(std::size_t count) {
    std::lock_guard lock(mutex_);
    // Has to be at least 1: the next page token is the offset plus this count and would not move
    // on with 0.
    drafts_per_page_ = count;
}

void FakeGmail::hold_full_threads(std::shared_ptr<AnswerGate> gate) {
    std::lock_guard lock(mutex_);
    // Read when a full thread is answered, so it applies to requests handled from now on.
    full_threads_gate_ = std::move(gate);
}

std::vector<RecordedRequest> FakeGmail::requests() const {
    std::vector<RecordedRequest> mine;
    for (RecordedRequest& request : google_.http().requests()) {
        if (request.path.starts_with(PREFIX)) mine.push_back(std::move(request));
    }
    return mine;
}

std::vector<std::string> FakeGmail::thread_labels(const std::string& thread_id) const {
    std::lock_guard lock(mutex_);
    for (const Thread& thread : threads_) {
        // The first message speaks for the thread. An unknown thread gives the same empty list as
        // one without labels.
        if (thread.id == thread_id && !thread.messages.empty()) return thread.messages.front().label_ids;
    }
    return {};
}

// Reads the mailbox without locking, so the caller has to hold the mutex. A format other than
// "metadata" gets the whole payload.
Json FakeGmail::thread_json(const Thread& thread, const std::string& format,
                            const std::vector<std::string>& wanted_headers) const {
    Json messages = Json::array();
    for (const Message& message : thread.messages) {
        Json out = {{"id", message.id},           {"threadId", thread.id}, {"labelIds", message.label_ids},
                    {"snippet", message.snippet}, {"sizeEstimate", 1000},  {"historyId", *history_id_}};
        // Left out, not sent as null, when the message was added without a date.
        if (message.internal_date) out["internalDate"] = *message.internal_date;
        if (format == "metadata") {
            Json headers = Json::array();
            // Headers come out in the order of the mail, not of the request. The break adds a
            // header once even if its name was asked for twice, and with no names asked for the
            // list is empty.
            for (const Json& header : message.payload["headers"]) {
                for (const std::string& wanted : wanted_headers) {
                    if (same_name(header["name"].get<std::string>(), wanted)) {
                        headers.push_back(header);
                        break;
                    }
                }
            }
            out["payload"] = {{"partId", ""},
                              {"mimeType", message.payload["mimeType"]},
                              {"filename", ""},
                              {"headers", std::move(headers)}};
        } else {
            out["payload"] = message.payload;
        }
        messages.push_back(std::move(out));
    }
    return {{"id", thread.id}, {"historyId", *history_id_}, {"messages", std::move(messages)}};
}

FakeResponse FakeGmail::handle(const RecordedRequest& request) {
    // Counted before the lock is taken, so requests waiting for the mutex count as in flight too.
    const int now = ++in_flight_;
    int most = most_in_flight_.load();
    // Raises the maximum without a lock. A failed exchange reloads most: with now 3 and most 2, if
    // another thread stores 4 first, most becomes 4 and the loop ends.
    while (now > most && !most_in_flight_.compare_exchange_weak(most, now)) {
    }
    // A moment inside the handler, so that two requests sent at once would overlap here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Lowers the count on each way out, including an exception from parsing a number or a body.
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
    } leave{in_flight_};

    const auto query = form_pairs(request.query);
    const std::vector<std::string> at = segments_after_prefix(request.path);
    const std::string& method = request.method;
    // Held until the answer is built, which keeps the iterators and pointers into the mailbox
    // valid in the branches below.
    std::lock_guard lock(mutex_);
    auto find_thread = [&](const std::string& id) {
        return std::find_if(threads_.begin(), threads_.end(), [&](const Thread& t) { return t.id == id; });
    };

    // Compares the whole list of segments, so a longer path such as profile/x does not match.
    if (method == "GET" && at == std::vector<std::string>{"profile"}) {
        Json profile = {{"emailAddress", "me@example.com"}, {"messagesTotal", 0}};
        if (history_id_) profile["historyId"] = *history_id_;
        return answer(200, profile);
    }
    if (at[0] == "labels") {
        if (method == "GET" && at.size() == 1) return answer(200, {{"labels", labels_}});
        if (method == "POST" && at.size() == 1) {
            Json asked = Json::parse(request.body);
            // Labels, sent messages and drafts draw on the same counter, so a first label Label_1
            // may be followed by a draft r-2.
            Json label = {{"id", "Label_" + std::to_string(++serial_)},
                          {"name", asked["name"]},
                          {"type", "user"},
                          {"labelListVisibility", asked["labelListVisibility"]},
                          {"messageListVisibility", asked["messageListVisibility"]}};
            labels_.push_back(label);
            return answer(200, label);
        }
        if (method == "DELETE" && at.size() == 2) {
            auto erased =
                std::erase_if(labels_, [&](const Json& label) { return label.value("id", "") == at[1]; });
            return erased > 0 ? FakeResponse::json(204, "") : not_found();
        }
    }
    if (at[0] == "threads") {
        if (method == "GET" && at.size() == 1) {
            const std::size_t max = std::stoul(value_of(query, "maxResults").value_or("100"));
            // The page token is the offset of the next thread: with five matches and maxResults 2,
            // the pages start at 0, 2 and 4, and the last one carries no token.
            const std::size_t offset = std::stoul(value_of(query, "pageToken").value_or("0"));
            auto label = value_of(query, "labelIds");
            std::vector<const Thread*> matching;
            for (const Thread& thread : threads_) {
                bool carries = !label;
                for (const Message& message : thread.messages) {
                    // One message with the label is enough for its thread to match. Without a
                    // label carries starts out true, and the short circuit keeps the empty
                    // optional from being read.
                    for (const std::string& id : message.label_ids) carries = carries || id == *label;
                }
                if (carries) matching.push_back(&thread);
            }
            Json list = Json::array();
            for (std::size_t i = offset; i < matching.size() && i < offset + max; ++i)
                list.push_back({{"id", matching[i]->id}, {"snippet", ""}, {"historyId", *history_id_}});
            Json page = {{"threads", list}, {"resultSizeEstimate", matching.size()}};
            if (offset + max < matching.size()) page["nextPageToken"] = std::to_string(offset + max);
            return answer(200, page);
        }
        // The id is looked up only if the path has one; otherwise the end iterator stands for no
        // thread.
        auto thread = at.size() >= 2 ? find_thread(at[1]) : threads_.end();
        if (method == "GET" && at.size() == 2) {
            if (thread == threads_.end()) return not_found();
            const std::string format = value_of(query, "format").value_or("full");
            FakeResponse found =
                answer(200, thread_json(*thread, format, values_of(query, "metadataHeaders")));
            // The body is finished by now, so changes made to the thread while the answer is held
            // do not show in it.
            if (format == "full") found.held = full_threads_gate_;
            return found;
        }
        if (method == "POST" && at.size() == 3 && at[2] == "modify") {
            if (thread == threads_.end()) return not_found();
            Json change = Json::parse(request.body);
            for (Message& message : thread->messages) {
                // Labels are removed first and added second, so an id in both lists ends up
                // present. A list absent from the body reads as null and loops zero times. The
                // change reaches each message of the thread.
                for (const std::string id : change["removeLabelIds"]) std::erase(message.label_ids, id);
                for (const std::string id : change["addLabelIds"]) {
                    // Checked first so that adding a label twice leaves it in the list once.
                    if (std::find(message.label_ids.begin(), message.label_ids.end(), id) ==
                        message.label_ids.end())
                        message.label_ids.push_back(id);
                }
            }
            return answer(200, {{"id", thread->id}});
        }
    }
    if (method == "GET" && at == std::vector<std::string>{"history"}) {
        const long start = std::stol(value_of(query, "startHistoryId").value_or("0"));
        // Gmail also answers 404 when the start id is older than the history it keeps, which tells
        // a client to sync in full.
        if (start < oldest_history_) return not_found();
        // With three pages, no token gives page 0 and the token "1", then "2", and the last page
        // has none. With no pages set the reply holds just the history id.
        const std::size_t page = std::stoul(value_of(query, "pageToken").value_or("0"));
        Json reply = {{"historyId", *history_id_}};
        if (page < history_pages_.size()) reply["history"] = history_pages_[page];
        if (page + 1 < history_pages_.size()) reply["nextPageToken"] = std::to_string(page + 1);
        return answer(200, reply);
    }
    if (at[0] == "messages") {
        if (method == "POST" && at.size() == 2 && at[1] == "send") {
            // Only the answer is made up here: the sent message does not join a thread in the
            // mailbox.
            Json sent = Json::parse(request.body);
            return answer(200, {{"id", "sent-" + std::to_string(++serial_)},
                                {"threadId", sent.value("threadId", "new-thread")},
                                {"labelIds", {"SENT"}}});
        }
        if (method == "GET" && at.size() == 4 && at[2] == "attachments") {
            // Found by the attachment id alone, which already contains the message id.
            auto it = attachments_.find(at[3]);
            if (it == attachments_.end()) return not_found();
            return answer(200, {{"size", it->second.size()}, {"data", gmail::encode_base64url(it->second)}});
        }
    }
    if (at[0] == "drafts") {
        if (method == "GET" && at.size() == 1) {
            // Offsets work as for threads, but the page size comes from the test: three drafts at
            // two a page give the token "2" and then none.
            const std::size_t offset = std::stoul(value_of(query, "pageToken").value_or("0"));
            Json list = Json::array();
            for (std::size_t i = offset; i < drafts_.size() && i < offset + drafts_per_page_; ++i) {
                Json draft = {{"id", drafts_[i].first}};
                // A draft added without a message id is listed without a "message" member.
                if (drafts_[i].second) draft["message"] = {{"id", *drafts_[i].second}, {"threadId", "t"}};
                list.push_back(std::move(draft));
            }
            Json page = {{"drafts", list}, {"resultSizeEstimate", drafts_.size()}};
            if (offset + drafts_per_page_ < drafts_.size())
                page["nextPageToken"] = std::to_string(offset + drafts_per_page_);
            return answer(200, page);
        }
        if (method == "POST" && at.size() == 1) {
            std::string id = "r-" + std::to_string(++serial_);
            // Reuses the number just drawn, so the two ids of a draft match, as in r-4 and m-4.
            std::string message_id = "m-" + std::to_string(serial_);
            drafts_.emplace_back(id, message_id);
            return answer(200, {{"id", id}, {"message", {{"id", message_id}}}});
        }
        // The size test inside the lambda keeps at[1] from being read on shorter paths, where the
        // result is then the end iterator.
        auto draft = std::find_if(drafts_.begin(), drafts_.end(),
                                  [&](const auto& entry) { return at.size() == 2 && entry.first == at[1]; });
        if (method == "PUT" && at.size() == 2) {
            if (draft == drafts_.end()) return not_found();
            // Answers with the ids already stored; the request body is not read and the draft
            // keeps its message id.
            return answer(200, {{"id", draft->first}, {"message", {{"id", draft->second.value_or("")}}}});
        }
        if (method == "DELETE" && at.size() == 2) {
            if (draft == drafts_.end()) return not_found();
            drafts_.erase(draft);
            return FakeResponse::json(204, "");
        }
    }
    // Whatever no branch above has answered ends here, including a known path asked for with
    // another method.
    return not_found();
}

}  // namespace pelko::test
