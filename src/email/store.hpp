#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "email/compose.hpp"
#include "email/driver.hpp"
#include "email/email.hpp"

// The mail store's writing side: the send queue with its undo window and its drain, and the
// provider's drafts. Every operation is plain blocking code on the pool it is given.
namespace pelko::email {

// The provider of an account: a driver with a fresh credential, or Error with the credential's
// text. The application registers the Gmail driver at start-up; tests register their own.
using DriverFactory = std::function<MailDriverHandle(const std::string& account)>;
void set_driver_factory(DriverFactory factory);
MailDriverHandle driver_for(const std::string& account);

// The call on the account's driver; where the provider refuses the token, the driver is renewed
// once (its token asked for again, `driver` replaced) and the call made again, so that a token
// that expires in the middle of the work costs nothing. A second refusal, or one of a driver that
// cannot be renewed, is thrown. Only for calls that the refusal left undone: a read, or a write
// the provider did not take.
template <class Call>
auto renewing(MailDriverHandle& driver, Call&& call) {
    try {
        return call(*driver);
    } catch (const std::exception& e) {
        if (http_client::verdict_of(e) != http_client::Verdict::Reauthorise) throw;
        MailDriverHandle fresh = driver->renewed();
        if (!fresh) throw;
        driver = std::move(fresh);
    }
    return call(*driver);
}

// One outbox row as the front end lists it.
struct OutboxDto {
    std::string id;
    std::string subject;
    std::string status;
    std::optional<std::string> error;
    std::string send_after;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &OutboxDto::id, "id"),
        record::field("subject", &OutboxDto::subject, "subject"),
        record::field("status", &OutboxDto::status, "status"),
        record::field("error", &OutboxDto::error, "error"),
        record::field("sendAfter", &OutboxDto::send_after, "send_after").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Composes the message and queues it 15 s ahead; gives the outbox id. Emits nothing and starts no
// task.
std::string queue_send(const db::Pool& pool, const std::string& account, const ComposeInput& input,
                       const std::optional<std::string>& draft_id);

// Sends every due queued row of the account, one claim at a time: a row Gmail took is deleted, one
// it refused is 'failed' with the first 300 characters of the failure, and one whose answer never
// came whole (SendUnconfirmed) is 'unknown', since Gmail may have sent it. First, each 'unknown' row
// a minute old is looked up at Gmail by its Message-ID: found, it is deleted; not found, 'failed',
// so that a retry sends it once; a lookup that fails leaves it 'unknown'. Throws the first
// database error.
void send_due(const db::Pool& pool, const std::string& account);

// Deletes a row still 'queued'; "too late — the message already left" for a row past it, "outbox
// entry not found: {id}" for an id no row has.
void undo_send(const db::Pool& pool, const std::string& outbox_id);
// A 'failed' row back to 'queued', due now; any other row ('unknown' among them) is left as it is.
// "outbox entry not found: {id}" for an id no row has, as for the two below.
void requeue_failed(const db::Pool& pool, const std::string& outbox_id);
// Deletes the row whatever its status.
void discard_outbox(const db::Pool& pool, const std::string& outbox_id);
std::vector<OutboxDto> list_outbox(const db::Pool& pool, const std::string& account);

// How long a dispatch task waits before it drains: 15.5 s unless a test set another (zero
// restores it).
std::chrono::milliseconds dispatch_delay();
void set_dispatch_delay(std::chrono::milliseconds delay);

// Starts the detached task that waits the dispatch delay, drains the account, pulls it and emits
// "email://changed", whatever happened.
void start_dispatch(App& app, const db::Pool& pool, const std::string& account);

// The account's draft written at the provider, a new one without a draft id; gives its id.
std::string save_draft(const db::Pool& pool, const std::string& account, const ComposeInput& input,
                       const std::optional<std::string>& draft_id);
// The first draft, across every page, whose message is `message_id`.
std::optional<std::string> draft_id_for_message(const std::string& account, const std::string& message_id);

// A label made at the provider, then cached; a row the cache had under its id keeps its kind.
LabelDto create_label(const db::Pool& pool, const MailDriver& driver, const std::string& account,
                      const std::string& name);
// The label deleted at the provider, then its row and its id on every cached thread and message.
void delete_label(const db::Pool& pool, const MailDriver& driver, const std::string& account,
                  const std::string& label_id);
// The labels added and removed at the provider, and only once it took every thread, on the cached
// threads and their messages; the unread flag follows "UNREAD" in the request. A thread named more
// than once is asked for once, in the order of its first naming.
void modify_threads(const db::Pool& pool, const MailDriver& driver, const std::string& account,
                    const std::vector<std::string>& thread_ids, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove);

// One page of the provider's search, answered from the cache in the provider's order once the
// threads it lacked are fetched; the cursor is the provider's page token.
ThreadPage search_threads(const db::Pool& pool, const std::string& account, const std::string& query,
                          const std::optional<std::string>& cursor);

// The first `max_chars` characters of the text, never a split character.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace pelko::email

namespace pelko::email {

// ---------------------------------------------------------------------------------
// The cache's upkeep

// The process-wide guard of work that runs once at a time: true when the key was free and is now
// held.
bool try_begin(const std::string& key);
void end(const std::string& key);

// The most thread metadata reads of one fetch in flight at once.
inline constexpr std::size_t METADATA_IN_FLIGHT = 6;

// Work of one key that is asked for again while it runs joins the run: the later callers wait for
// its end and share its outcome (its exception rethrown to each) instead of doing it once more.
class SharedRuns {
public:
    void run(const std::string& key, const std::function<void()>& body);
    // How many callers wait for the key's run to end.
    std::size_t waiting(const std::string& key) const;

private:
    struct Running {
        std::shared_future<void> done;
        std::size_t waiting = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Running>> running_;
};

// The marks of an account's threads whose read failed: service "gmail", owner the account, unit
// the thread id (core/unit_marks.hpp). A pull asks again for each whose pause is over.
inline constexpr const char* THREAD_MARKS = "gmail";

// What one fetch of threads came to.
struct Fetched {
    std::size_t taken = 0;
    // The threads whose read (or write) failed, each marked with its reason and its pause.
    std::vector<std::string> marked;
    // Gmail refused the token: the fetch started no read after that, and these threads (the
    // refused ones, then the ones not started) were neither taken nor marked.
    std::vector<std::string> untried;
    std::string reauthorise_reason;
};

// Reads the threads' metadata, six at a time, and writes each answer as it comes: metadata
// upserted (the threads whose reads have all answered by the time it looks in one transaction),
// a thread the provider no longer has deleted with its messages, and the mark of each thread
// taken cleared. A thread whose read failed (any failure: a status, a time-out, a body that does
// not read) or whose values the database refuses is logged and marked; any other database error
// is thrown. A refused token stops the fetch (Fetched::untried).
Fetched fetch_threads_meta(const db::Pool& pool, const std::string& account, const MailDriverHandle& driver,
                           std::vector<std::string> thread_ids);
// fetch_threads_meta, and where Gmail refused the token, the driver renewed (replaced) and the
// threads not tried asked again; a second refusal, or a driver that cannot be renewed, throws
// http_client::RequestFailed with the verdict Reauthorise.
Fetched fetch_threads(const db::Pool& pool, const std::string& account, MailDriverHandle& driver,
                      std::vector<std::string> thread_ids);
// What the account's listing tells of threads not taken and list entries passed over: "2 threads
// not taken; thread t5: …"; none when there is nothing to tell.
std::optional<std::string> account_note(const db::Pool& pool, const std::string& account,
                                        const std::vector<std::string>& skipped);
// The thread's summary row, then its message rows in one transaction, which also drops the rows of
// messages the thread no longer lists. A NUL in the provider's texts is stored as U+FFFD.
void upsert_thread_meta(const db::Pool& pool, const std::string& account, const DriverThreadMeta& meta);
// The same for several threads of one account in one round trip and one transaction, so that they
// wait once for their commit to reach the disk. A failure writes none of them.
void upsert_threads_meta(const db::Pool& pool, const std::string& account,
                         std::span<const DriverThreadMeta> metas);

// The account's labels made equal to the provider's.
void sync_labels(const db::Pool& pool, const std::string& account, const MailDriver& driver);

// What a seed or a backfill did: ran, or stood back because the same work was running (or, for a
// backfill, had already succeeded), or stored no history point.
enum class SeedOutcome { Done, Skipped };
// The first download of an account: history point, labels, up to 500 inbox threads, their
// attachment flag, then the history point stored; a thread whose read failed is marked and
// gmail_sync_error tells of it. A failure of the seed itself is stored in gmail_sync_error and
// thrown. Skipped while another seed of the account runs, and when the profile gave no history id.
SeedOutcome seed_account(const db::Pool& pool, const std::string& account);
void seed_account_inner(const db::Pool& pool, const std::string& account);
// Up to 100 threads of one label, once per process run.
SeedOutcome backfill_folder(const db::Pool& pool, const std::string& account, const std::string& label);

// The ids in the order each first appears.
std::vector<std::string> fold_touched_threads(const std::vector<std::string>& ids);
// Due mail sent, then the history since the stored point applied (or the account seeded), with the
// marked threads whose pause is over. A pull asked for while one of the same account runs joins
// that one (SharedRuns), so a burst of syncs reads each thread once. A thread whose read failed is
// marked before the stored point moves past it, and gmail_sync_error tells of the marks; a token
// Gmail refuses is renewed once and the pull goes on where it stopped.
void pull_history(const db::Pool& pool, const std::string& account);
// How many pulls of the account wait for the running one.
std::size_t pulls_waiting(const std::string& account);
// pull_history for each mail-enabled account of the organisation, earliest connected first; a
// failure of one account is logged and stored in its gmail_sync_error.
void sync_org(const db::Pool& pool, const std::string& organization_id);

// How long the sync loop sleeps before each pass: 300 s unless set otherwise.
struct SyncLoopTiming {
    std::chrono::milliseconds period{300000};
};
// Starts the loop that syncs every organisation with a mail-enabled account each period and then
// emits "email://changed".
void start_sync_loop(App& app, db::Pool pool, SyncLoopTiming timing);

// The task gmail_enable starts: the account seeded, then "email://changed" unless the seed stood
// back.
void start_enable_seed(App& app, const db::Pool& pool, const std::string& account);
// The thread list's tasks: a seed of an unseeded account, a backfill of an empty folder. Each
// emits "email://changed" after work it did; a failure or a run that stood back emits nothing.
void start_seed_if_needed(App& app, const db::Pool& pool, const std::string& account);
void start_backfill(App& app, const db::Pool& pool, const std::string& account, const std::string& label);

}  // namespace pelko::email
