/*
 * Lets mail tests run the registered commands against a fresh database while a scripted provider
 * stands in for the mail service. The fixture installs a factory that hands one shared provider
 * object to whichever account asks, so the test's settings decide what a command's mail calls
 * answer. One mutex and one condition variable carry the provider's gates: a held call waits
 * there, the test waits for it to arrive, then releases it. Application events take a separate
 * path, through a listener into a list with its own lock. Teardown opens both gates before it
 * detaches the fixture.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "email/commands.hpp"
#include "email/driver.hpp"
#include "email/store.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"
#include "util/error.hpp"

namespace pelko::test {

// A mail provider scripted by the test: sends and draft writes recorded, a gate that holds sends
// until it opens, a gauge of the sends in flight, and failures on demand.
class ScriptedDriver : public email::MailDriver {
public:
    struct Sent {
        std::string raw;
        std::optional<std::string> thread_id;
    };
    struct SavedDraft {
        std::string raw;
        std::optional<std::string> thread_id;
        std::optional<std::string> draft_id;
    };

    // The driver interface is const, so whatever a call locks, counts or records has to be
    // mutable. The plain members are the script, which the calls only read.
    mutable std::mutex mutex;
    // Shared by callers waiting at a gate and by tests waiting for them to arrive. Each change
    // wakes all waiters, because a single wake-up could go to one whose condition is still false.
    mutable std::condition_variable changed;
    // Filled only after a send has passed the gate and both failure checks, so a send that threw
    // leaves no entry.
    mutable std::vector<Sent> sent;
    mutable std::vector<SavedDraft> drafts_saved;
    mutable std::vector<std::string> drafts_deleted;
    mutable int in_flight = 0;
    // High-water mark of `in_flight`, which nothing here resets: three overlapping sends leave 3
    // even after all have returned.
    mutable int most_in_flight = 0;
    bool hold_sends = false;
    std::optional<std::string> send_failure;
    // The sends fail without an answer, as a time-out leaves them: Gmail may have sent them.
    bool send_unconfirmed = false;
    // The Message-IDs the mailbox holds, and the lookups asked.
    std::set<std::string> message_ids;
    mutable std::vector<std::string> lookups;
    std::optional<std::string> delete_draft_failure;
    std::optional<std::string> draft_failure;
    // The answer to every successful draft write, also when the caller passed the id of an
    // existing draft.
    std::string draft_reply_id = "d-new";
    std::vector<email::DraftRef> drafts;

    void open_gate() {
        std::lock_guard lock(mutex);
        hold_sends = false;
        changed.notify_all();
    }
    // Waits, with a generous deadline, until `count` sends are in flight.
    bool wait_in_flight(int count) const {
        // Returns false if the deadline passes first. The condition is "at least", so a count that
        // has already been exceeded returns at once.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight >= count; });
    }
    std::vector<Sent> sends() const {
        // Hands out a copy made under the lock, so the caller can inspect it while other sends are
        // still being recorded.
        std::lock_guard lock(mutex);
        return sent;
    }

    // The mailbox: profile, labels, thread ids per label (or "q:" and a query), thread metadata,
    // history pages.
    std::optional<std::string> history_id = std::string("100");
    std::optional<std::string> profile_failure;
    std::vector<email::DriverLabel> labels;
    std::map<std::string, std::vector<std::string>> listed;
    std::map<std::string, email::DriverThreadMeta> threads;
    // Checked before `threads`, so an id present in both fails.
    std::set<std::string> failing_threads;
    bool hold_metadata = false;
    mutable int metadata_in_flight = 0;
    mutable int most_metadata_in_flight = 0;
    mutable int metadata_calls = 0;
    std::vector<email::DriverHistoryPage> history;
    bool history_expired = false;
    std::optional<std::string> history_failure;
    mutable std::vector<std::pair<std::string, std::optional<std::string>>> history_asks;
    // (label or query, page token, most) of each thread list asked.
    mutable std::vector<std::tuple<std::string, std::optional<std::string>, std::uint32_t>> list_asks;

    void release_metadata() {
        std::lock_guard lock(mutex);
        hold_metadata = false;
        changed.notify_all();
    }
    // Lets the held metadata read of one thread answer while the others stay held.
    void release_metadata_of(const std::string& id) {
        // The id stays in the set, so later reads of the same thread pass too, even if the hold is
        // set again.
        std::lock_guard lock(mutex);
        released_metadata.insert(id);
        changed.notify_all();
    }
    std::set<std::string> released_metadata;
    bool wait_metadata_in_flight(int count) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return metadata_in_flight >= count; });
    }

    std::optional<std::string> current_history_id() const override {
        if (profile_failure) throw Error(*profile_failure);
        return history_id;
    }
    std::vector<email::DriverLabel> list_labels() const override { return labels; }
    email::ThreadIdPage list_thread_ids(const std::optional<std::string>& label,
                                        const std::optional<std::string>& query,
                                        const std::optional<std::string>& token,
                                        std::uint32_t most) const override {
        // A label wins when both are given. With neither, the key is "q:" alone.
        std::string key = label ? *label : "q:" + query.value_or("");
        std::lock_guard lock(mutex);
        list_asks.emplace_back(key, token, most);
        auto found = listed.find(key);
        email::ThreadIdPage page;
        if (found == listed.end()) return page;
        // A page token is the decimal offset of the next id. With 250 ids listed and 500 asked,
        // the pages cover 0 to 100, 100 to 200 and 200 to 250, with the tokens "100", "200" and
        // none.
        std::size_t from = token ? std::stoul(*token) : 0;
        // Pages of at most 100 ids, whatever was asked, as Gmail may answer.
        std::size_t to = std::min<std::size_t>({found->second.size(), from + most, from + 100});
        page.thread_ids.assign(found->second.begin() + static_cast<long>(from),
                               found->second.begin() + static_cast<long>(to));
        if (to < found->second.size()) page.next_page_token = std::to_string(to);
        return page;
    }
    std::optional<email::DriverThreadMeta> get_thread_metadata(const std::string& id) const override {
        std::unique_lock lock(mutex);
        ++metadata_calls;
        ++metadata_in_flight;
        most_metadata_in_flight = std::max(most_metadata_in_flight, metadata_in_flight);
        changed.notify_all();
        // Waiting gives up the mutex, so other reads can enter and be counted while this one is
        // held. The wait has no deadline: only a release ends it.
        changed.wait(lock, [&] { return !hold_metadata || released_metadata.count(id) > 0; });
        --metadata_in_flight;
        // Comes after the wait, so a failing read can be held like any other and fails only once
        // it is released.
        if (failing_threads.count(id))
            throw Error("threads.get(metadata) failed (500 Internal Server Error): no");
        auto found = threads.find(id);
        if (found == threads.end()) return std::nullopt;
        return found->second;
    }
    std::optional<email::DriverHistoryPage> list_history(
        const std::string& start, const std::optional<std::string>& token) const override {
        std::lock_guard lock(mutex);
        // Recorded before the failure checks, so asks that failed or found the history expired are
        // counted as well.
        history_asks.emplace_back(start, token);
        if (history_failure) throw Error(*history_failure);
        if (history_expired) return std::nullopt;
        // Here the token is an index into the scripted pages, not an offset into ids as in the
        // thread lists. An index past the end gives an empty page, so a test with no history needs
        // no setup.
        std::size_t at = token ? std::stoul(*token) : 0;
        if (at >= history.size()) return email::DriverHistoryPage{};
        return history[at];
    }
    void modify_threads(const std::vector<std::string>&, const std::vector<std::string>&,
                        const std::vector<std::string>&) const override {}
    email::DriverLabel create_label(const std::string&) const override { return {}; }
    void delete_label(const std::string&) const override {}
    std::string send_raw(const std::string& raw, const std::optional<std::string>& thread_id) const override {
        std::unique_lock lock(mutex);
        ++in_flight;
        most_in_flight = std::max(most_in_flight, in_flight);
        changed.notify_all();
        // The send counts as in flight for as long as it is held here, which is what
        // `wait_in_flight` observes.
        changed.wait(lock, [&] { return !hold_sends; });
        --in_flight;
        // A plain failure takes precedence over an unconfirmed one when both are set. Either way
        // the send has already left the in-flight count.
        if (send_failure) throw Error(*send_failure);
        if (send_unconfirmed) throw email::SendUnconfirmed("messages.send failed: no answer in time");
        sent.push_back({raw, thread_id});
        changed.notify_all();
        return "m-sent";
    }
    std::string save_draft(const std::string& raw, const std::optional<std::string>& thread_id,
                           const std::optional<std::string>& draft_id) const override {
        std::lock_guard lock(mutex);
        if (draft_failure) throw Error(*draft_failure);
        drafts_saved.push_back({raw, thread_id, draft_id});
        return draft_reply_id;
    }
    void delete_draft(const std::string& draft_id) const override {
        std::lock_guard lock(mutex);
        if (delete_draft_failure) throw Error(*delete_draft_failure);
        drafts_deleted.push_back(draft_id);
    }
    std::vector<email::DraftRef> list_drafts() const override { return drafts; }
    bool has_message_id(const std::string& message_id) const override {
        std::lock_guard lock(mutex);
        // The lookup is kept whatever the answer, so a test can tell that the mailbox was asked at
        // all.
        lookups.push_back(message_id);
        return message_ids.count(message_id) > 0;
    }
    email::DriverThreadFull get_thread_full(const std::string&) const override { return {}; }
    std::string get_attachment(const std::string&, const std::string&) const override { return {}; }
};

// An organisation with two mail accounts in a fresh database, the mail commands registered, the
// scripted provider behind every account and the events of the application recorded.
class MailWorld : public ::testing::Test {
protected:
    static constexpr const char* ANN = "ann@example.com";
    static constexpr const char* BOB = "bob@example.com";

    void SetUp() override {
        pool = db::connect(fresh_database_url("mail"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        email::register_commands(registry);
        org_id = sql("insert into organizations (workos_org_id, name) values ('org_1', 'O') returning id");
        for (const char* account : {ANN, BOB})
            sql("insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true)",
                {db::param(account), db::param(org_id)});
        // The lambda owns its own shared pointer to the provider, so the factory does not depend
        // on the fixture to keep it alive. The account argument is ignored: both accounts share
        // one script and one record.
        email::set_driver_factory(
            [driver = driver](const std::string&) -> email::MailDriverHandle { return driver; });
        listener = app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            std::lock_guard lock(events_mutex);
            events.push_back(event);
            events_changed.notify_all();
        });
    }

    void TearDown() override {
        // Both gates open first, since a thread still held in a send or a metadata read would
        // otherwise wait without end.
        driver->open_gate();
        driver->release_metadata();
        // The listener writes through `this`, and the event members are destroyed before `app`, so
        // it has to be gone before the fixture is.
        app.unlisten(listener);
        email::set_driver_factory(nullptr);
        // The delay is set through a free function, not a member, so a test that raised it would
        // otherwise pass its value on to the next test.
        email::set_dispatch_delay(std::chrono::milliseconds(0));
    }

    std::string sql(const std::string& statement, const std::vector<db::Param>& params = {}) {
        // Gives the first column of the first row, which suits "returning id". No rows and SQL
        // NULL both come back as an empty string.
        db::Result result = pool.acquire()->exec(statement, params);
        return result.rows() > 0 && result.columns() > 0 ? result.get(0, 0).value_or("") : "";
    }

    ipc::Answer call(const std::string& name, const nlohmann::json& args) {
        return run_command(app, registry, name, args);
    }
    nlohmann::ordered_json ok(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        // A non-fatal expectation, as a function that returns a value cannot use ASSERT. After a
        // failure the caller goes on with the error value.
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        return answer.value;
    }
    std::string fails(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name << " answered " << answer.value;
        // A text error comes back without JSON quotes, so tests can compare it directly. Anything
        // else is returned as dumped JSON.
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    std::size_t event_count() {
        std::lock_guard lock(events_mutex);
        return events.size();
    }
    bool wait_events(std::size_t count) {
        std::unique_lock lock(events_mutex);
        // Counts from the start of the test, not from the call. To wait for one more event, read
        // `event_count()` before acting, say 3, then wait for 4.
        return events_changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return events.size() >= count; });
    }

    db::Pool pool;
    App app;
    ipc::Registry registry;
    std::string org_id;
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    int listener = 0;
    std::mutex events_mutex;
    std::condition_variable events_changed;
    std::vector<std::string> events;
};

}  // namespace pelko::test
