#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_google.hpp"

// A fake Gmail mailbox on the fake Google's origin, below "/gmail/v1/users/me/": profile, labels,
// thread pages, threads in the metadata and full formats, history pages, label changes, sending,
// drafts over pages and attachments. Messages are raw RFC 822 texts (the fixtures of
// tests/fixtures/mail) that GMime turns into Gmail's JSON as Gmail does: a part tree with each
// part's type, file name, own headers and body, leaves carrying the base64url of their
// transfer-decoded bytes, parts with a file name an attachment id instead. The writes land in the
// fake Google's request record (method, path, query, body, arrival order). A test scripts a fault
// by a route of its own on `http()` for an exact path, which wins over the mailbox's.
namespace pelko::test {

// The text of tests/fixtures/mail/<name>.eml.
std::string mail_fixture(const std::string& name);

// Gmail's payload of one raw message (format "full"): the part tree, attachments by id into
// `attachments` (the id is `message_id` and the part's number).
nlohmann::json gmail_payload(const std::string& raw, const std::string& message_id,
                             std::map<std::string, std::string>* attachments = nullptr);

class FakeGmail {
public:
    explicit FakeGmail(FakeGoogle& google);

    static constexpr const char* PREFIX = "/gmail/v1/users/me/";
    // PREFIX followed by `rest`, the path a request for it arrives on.
    static std::string path(const std::string& rest) { return PREFIX + rest; }
    FakeHttp& http() { return google_.http(); }

    // A message of a thread (made on first use), from its raw text.
    void add_message(const std::string& thread_id, const std::string& message_id, const std::string& raw,
                     std::vector<std::string> label_ids = {"INBOX"},
                     std::optional<std::string> internal_date = std::string("1766000000000"),
                     std::string snippet = "");
    // The payload of an added message changed in place: Gmail hands over decoded text that GMime
    // cannot bring from a raw message, such as an encoded word or a file name that decodes to a NUL.
    void edit_payload(const std::string& message_id, const std::function<void(nlohmann::json&)>& edit);
    void set_history_id(std::string id);
    void add_label(nlohmann::json label);
    // The history pages in order: the first without a page token, each later one behind the
    // "nextPageToken" of the one before. A start below `oldest` is answered 404.
    void set_history(std::vector<nlohmann::json> entries_per_page, long oldest = 0);
    void add_draft(std::string id, std::optional<std::string> message_id);
    // Drafts per page, whatever maxResults asks.
    void set_drafts_per_page(std::size_t count);
    // The answers of threads.get in the full format wait for this gate; none answers at once.
    void hold_full_threads(std::shared_ptr<AnswerGate> gate);

    // The requests below PREFIX, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // The label ids of a thread's first message.
    std::vector<std::string> thread_labels(const std::string& thread_id) const;
    // The most requests that were in flight at once.
    int most_in_flight() const { return most_in_flight_; }

private:
    struct Message {
        std::string id;
        std::vector<std::string> label_ids;
        std::optional<std::string> internal_date;
        std::string snippet;
        nlohmann::json payload;
    };
    struct Thread {
        std::string id;
        std::vector<Message> messages;
    };

    FakeResponse handle(const RecordedRequest& request);
    nlohmann::json thread_json(const Thread& thread, const std::string& format,
                               const std::vector<std::string>& wanted_headers) const;

    FakeGoogle& google_;
    mutable std::mutex mutex_;
    std::vector<Thread> threads_;
    std::map<std::string, std::string> attachments_;
    std::optional<std::string> history_id_ = std::string("5000");
    std::vector<nlohmann::json> labels_;
    std::vector<nlohmann::json> history_pages_;
    long oldest_history_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> drafts_;
    std::size_t drafts_per_page_ = 100;
    std::shared_ptr<AnswerGate> full_threads_gate_;
    int serial_ = 0;
    std::atomic<int> in_flight_{0};
    std::atomic<int> most_in_flight_{0};
};

}  // namespace pelko::test
