#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

// A fake of the Google Calendar API v3 on a fake HTTP server (the fake Google's origin): the
// calendar list in pages, and per calendar the events list (pages, sync tokens that a test can
// expire into 410, cancelled items), get, insert, patch (If-Match against the etag; both refuse an
// attendee that is not an address with 400), delete and the instances of a series. Every change
// gives the event a new etag and a place in the change order the sync tokens count. Faults are
// scripted per method and path prefix; the server records every request.
namespace pelko::test {

class FakeGoogleCalendar {
public:
    // Installs the routes under /calendar/v3/ on `http`.
    explicit FakeGoogleCalendar(FakeHttp& http);

    // A calendar list entry ({"id", "summary", "accessRole", "primary", "deleted", …}); one with
    // the same id is replaced.
    void set_calendar(const nlohmann::json& entry);
    // Drops the entry from the list without a trace, as when the user's access was taken away.
    void remove_calendar(const std::string& id);
    void set_calendar_page_size(std::size_t size);
    // Items per events page (250 unless set; the client's maxResults is recorded, not obeyed).
    void set_event_page_size(std::size_t size);

    // Stores the event as Google would have it (an id is made when it has none, an etag always)
    // and gives its id.
    std::string put_event(const std::string& calendar_id, nlohmann::json event);
    // Marks it cancelled, as a deletion at Google does.
    void cancel_event(const std::string& calendar_id, const std::string& event_id);
    // Removes it without a trace, as if it had never been listed.
    void forget_event(const std::string& calendar_id, const std::string& event_id);
    std::optional<nlohmann::json> event(const std::string& calendar_id, const std::string& event_id) const;
    std::vector<nlohmann::json> events(const std::string& calendar_id) const;

    // Every sync token handed out so far answers 410 from now on.
    void expire_sync_tokens();

    // The next `times` requests of this method whose path (below /calendar/v3) starts with
    // `path_prefix` get `response` instead.
    void fault(const std::string& method, const std::string& path_prefix, FakeResponse response,
               int times = 1);
    // The same for the requests `match` takes (all when none), answered with what `edit` makes; it
    // calls `good` for the answer the fake would have given, which the fake then acts on as well.
    using Edit = std::function<FakeResponse(const std::function<FakeResponse()>& good)>;
    void fault_answer(const std::string& method, const std::string& path_prefix, Edit edit, int times,
                      std::function<bool(const RecordedRequest&)> match = {});
    void clear_faults();
    // Replaces a stored event without counting a change, so no listing names it again: an event
    // Google held all along that the program can now read.
    void mend_event(const std::string& calendar_id, nlohmann::json event);

private:
    struct Stored {
        nlohmann::json event;
        std::uint64_t changed = 0;
    };
    struct Fault {
        std::string method;
        std::string path_prefix;
        FakeResponse response;
        int times = 0;
        Edit edit;
        std::function<bool(const RecordedRequest&)> match;
    };

    FakeResponse handle(const RecordedRequest& request);
    FakeResponse answer(const RecordedRequest& request);
    FakeResponse calendar_list(const RecordedRequest& request);
    FakeResponse list_events(const std::string& calendar_id, const RecordedRequest& request);
    FakeResponse insert_event(const std::string& calendar_id, const RecordedRequest& request);
    FakeResponse patch_event(const std::string& calendar_id, const std::string& event_id,
                             const RecordedRequest& request);
    FakeResponse delete_event(const std::string& calendar_id, const std::string& event_id);
    FakeResponse instances(const std::string& calendar_id, const std::string& event_id,
                           const RecordedRequest& request);
    // Under the lock.
    void store(const std::string& calendar_id, nlohmann::json event);

    mutable std::mutex mutex_;
    std::vector<nlohmann::json> calendars_;
    std::size_t calendar_page_size_ = 100;
    std::size_t event_page_size_ = 250;
    // Per calendar, the events in the order they were first stored.
    std::map<std::string, std::vector<Stored>> events_;
    std::uint64_t changes_ = 0;
    std::uint64_t oldest_valid_token_ = 0;
    int serial_ = 0;
    std::vector<Fault> faults_;
    // The instances handed out: instance id to its series and its original start.
    std::map<std::string, std::pair<std::string, std::string>> instances_;
};

}  // namespace pelko::test
