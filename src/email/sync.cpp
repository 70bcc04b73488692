#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/runtime.hpp"
#include "core/unit_marks.hpp"
#include "email/email.hpp"
#include "email/store.hpp"
#include "util/json_nul.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::email {

namespace {

constexpr std::uint32_t INBOX_PAGE = 100;
constexpr std::size_t INBOX_MOST = 500;
constexpr std::uint32_t ATTACHMENT_PAGE = 500;
constexpr std::uint32_t FOLDER_PAGE = 100;
constexpr std::size_t FOLDER_MOST = 100;
// The most marked threads one pull asks for again.
constexpr std::size_t MARKS_PER_PULL = 200;

std::mutex in_flight_mutex;
std::set<std::string>& in_flight() {
    static std::set<std::string> keys;
    return keys;
}

// An error's own message, without its chain of causes.
std::string outer_message(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

std::string seed_key(const std::string& account) { return account + "|__seed"; }
std::string backfill_prefix(const std::string& account) { return account + "|backfill|"; }

// Provider text as the database can hold it: a NUL (which a header's encoded word can carry) is
// kept as U+FFFD, since no text or jsonb value of the database takes one.
db::Param json_param(const nlohmann::ordered_json& value) {
    return db::param(json::without_nul(value).dump());
}
db::Param json_param(const nlohmann::json& value) { return db::param(json::without_nul(value).dump()); }
db::Param text_param(std::string_view value) { return db::param(unicode::replace_nul(value)); }
db::Param time_param(const std::optional<zoned::Instant>& at) {
    if (!at) return std::nullopt;
    return db::param(zoned::format_utc(*at));
}

// The header object with its subject and display names as shown_text gives them; the rest, the
// e-mail addresses above all, as the provider sent it, since a reply goes back to those.
nlohmann::ordered_json shown_headers(nlohmann::ordered_json headers) {
    if (!headers.is_object()) return headers;
    auto show_name = [](nlohmann::ordered_json& address) {
        if (!address.is_object()) return;
        if (auto name = address.find("name"); name != address.end() && name->is_string())
            *name = unicode::shown_text(name->get<std::string>());
    };
    if (auto subject = headers.find("subject"); subject != headers.end() && subject->is_string())
        *subject = unicode::shown_text(subject->get<std::string>());
    if (auto from = headers.find("from"); from != headers.end()) show_name(*from);
    for (const char* key : {"to", "cc", "bcc"}) {
        if (auto list = headers.find(key); list != headers.end() && list->is_array())
            for (auto& address : *list) show_name(address);
    }
    return headers;
}

// One finished metadata read.
struct Read {
    std::string id;
    std::optional<DriverThreadMeta> meta;
    bool gone = false;
    // Why it failed, with the verdict and the pause asked for; none when it was taken.
    std::optional<std::string> error;
    http_client::Verdict verdict = http_client::Verdict::Taken;
    std::optional<std::chrono::seconds> retry_after;
};

// The finished reads of one fetch, shared with its tasks so that a fetch that ends early leaves
// its late tasks something to write into.
struct Finished {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Read> outcomes;
};

struct Listed {
    std::vector<std::string> ids;
    // Entries of the pages that named no thread, each with its reason.
    std::vector<std::string> skipped;
};

// Ids of the label's threads, page by page, until `most` are listed or no page follows.
Listed thread_ids_of(MailDriverHandle& driver, const std::optional<std::string>& label,
                     std::uint32_t page_size, std::size_t most) {
    Listed listed;
    std::optional<std::string> token;
    do {
        ThreadIdPage page = renewing(driver, [&](const MailDriver& d) {
            return d.list_thread_ids(label, std::nullopt, token, page_size);
        });
        listed.ids.insert(listed.ids.end(), page.thread_ids.begin(), page.thread_ids.end());
        listed.skipped.insert(listed.skipped.end(), page.skipped.begin(), page.skipped.end());
        token = std::move(page.next_page_token);
    } while (listed.ids.size() < most && token);
    if (listed.ids.size() > most) listed.ids.resize(most);
    return listed;
}

}  // namespace

void SharedRuns::run(const std::string& key, const std::function<void()>& body) {
    std::promise<void> finished;
    std::shared_ptr<Running> other;
    {
        std::lock_guard lock(mutex_);
        if (auto found = running_.find(key); found != running_.end()) {
            other = found->second;
            ++other->waiting;
        } else {
            running_.emplace(key, std::make_shared<Running>(Running{finished.get_future().share(), 0}));
        }
    }
    if (other) {
        // The count goes down however the run ended, before its outcome is rethrown here.
        struct Leave {
            SharedRuns& runs;
            Running& running;
            ~Leave() {
                std::lock_guard lock(runs.mutex_);
                --running.waiting;
            }
        } leave{*this, *other};
        return other->done.get();
    }
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        running_.erase(key);
    };
    try {
        body();
    } catch (...) {
        finish();
        finished.set_exception(std::current_exception());
        throw;
    }
    finish();
    finished.set_value();
}

std::size_t SharedRuns::waiting(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = running_.find(key);
    return found == running_.end() ? 0 : found->second->waiting;
}

bool try_begin(const std::string& key) {
    std::lock_guard lock(in_flight_mutex);
    return in_flight().insert(key).second;
}

void end(const std::string& key) {
    std::lock_guard lock(in_flight_mutex);
    in_flight().erase(key);
}

namespace {

// The one statement that writes a thread's metadata (upsert_thread_meta); none for a thread
// without messages.
std::optional<db::Statement> thread_meta_statement(const std::string& account, const DriverThreadMeta& meta) {
    if (meta.messages.empty()) return std::nullopt;
    auto is_draft = [](const DriverMessageMeta& m) {
        return std::find(m.label_ids.begin(), m.label_ids.end(), "DRAFT") != m.label_ids.end();
    };
    const DriverMessageMeta* latest = nullptr;
    for (const DriverMessageMeta& message : meta.messages) {
        if (is_draft(message)) continue;
        // Later in the list wins a tie; an undated message ranks below every dated one.
        bool later =
            latest == nullptr ||
            (message.internal_at ? !latest->internal_at || *message.internal_at >= *latest->internal_at
                                 : !latest->internal_at);
        if (later) latest = &message;
    }
    if (latest == nullptr) latest = &meta.messages.back();

    // Every message's texts are taken in here, the thread's summary from its latest message's.
    std::vector<nlohmann::ordered_json> shown;
    shown.reserve(meta.messages.size());
    for (const DriverMessageMeta& message : meta.messages) shown.push_back(shown_headers(message.headers));
    const nlohmann::ordered_json& latest_headers =
        shown[static_cast<std::size_t>(latest - meta.messages.data())];
    std::string subject;
    if (auto found = latest_headers.find("subject"); found != latest_headers.end() && found->is_string())
        subject = found->get<std::string>();
    db::Param latest_from;
    if (auto found = latest_headers.find("from"); found != latest_headers.end())
        latest_from = json_param(*found);
    std::vector<std::string> labels;
    std::unordered_set<std::string> seen;
    for (const DriverMessageMeta& message : meta.messages)
        for (const std::string& label : message.label_ids)
            if (seen.insert(label).second) labels.push_back(unicode::replace_nul(label));
    bool unread = seen.count("UNREAD") > 0;

    // The message rows go as one statement over arrays, the later of two rows with one id winning
    // as the later of two upserts would.
    std::vector<std::string> ids, thread_ids, message_labels, headers, snippets;
    std::vector<std::optional<std::string>> times;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t m = 0; m < meta.messages.size(); ++m) {
        const DriverMessageMeta& message = meta.messages[m];
        auto [found, fresh] = at.emplace(message.id, ids.size());
        if (fresh) {
            ids.push_back(unicode::replace_nul(message.id));
            thread_ids.emplace_back();
            message_labels.emplace_back();
            headers.emplace_back();
            snippets.emplace_back();
            times.emplace_back();
        }
        std::size_t i = found->second;
        thread_ids[i] = unicode::replace_nul(message.thread_id);
        message_labels[i] = json::without_nul(nlohmann::json(message.label_ids)).dump();
        headers[i] = json::without_nul(shown[m]).dump();
        snippets[i] = unicode::replace_nul(message.snippet);
        times[i] = time_param(message.internal_at);
    }

    // One statement, so one round trip and one transaction: the summary, the message rows, and the
    // removal of the messages the thread no longer lists (deleted mail, replaced drafts), which would
    // otherwise show for good, a bodiless one making every open fetch the thread again. The insert
    // and the delete touch disjoint rows, the listed ids and the others.
    return db::Statement{
        "with summary as (insert into email_threads (account_email, id, subject, snippet, latest_from, "
        "latest_at, "
        "message_count, has_unread, label_ids, history_id, updated_at) values ($1, $2, $3, $4, $5, $6, $7, "
        "$8, $9, "
        "$10, now()) on conflict (account_email, id) do update set subject = excluded.subject, snippet = "
        "excluded.snippet, latest_from = excluded.latest_from, latest_at = excluded.latest_at, message_count "
        "= "
        "excluded.message_count, has_unread = excluded.has_unread, label_ids = excluded.label_ids, "
        "history_id = "
        "excluded.history_id, updated_at = now()), "
        "messages as (insert into email_messages (account_email, id, thread_id, label_ids, headers, snippet, "
        "internal_at) select $1, t.id, t.thread_id, array(select "
        "jsonb_array_elements_text(t.labels::jsonb)), "
        "t.headers::jsonb, t.snippet, t.internal_at::timestamptz from unnest($11::text[], $12::text[], "
        "$13::text[], $14::text[], $15::text[], $16::text[]) as t(id, thread_id, labels, headers, snippet, "
        "internal_at) on conflict (account_email, id) do update set thread_id = excluded.thread_id, "
        "label_ids = "
        "excluded.label_ids, headers = excluded.headers, snippet = excluded.snippet, internal_at = "
        "excluded.internal_at) "
        "delete from email_messages where account_email = $1 and thread_id = $2 and id <> all($11::text[])",
        {db::param(account), text_param(meta.id), db::param(unicode::replace_nul(subject)),
         db::param(unicode::replace_nul(latest->snippet)), latest_from, time_param(latest->internal_at),
         db::param(static_cast<int>(meta.messages.size())), db::param(unread), db::text_array_param(labels),
         meta.history_id, db::text_array_param(ids), db::text_array_param(thread_ids),
         db::text_array_param(message_labels), db::text_array_param(headers), db::text_array_param(snippets),
         db::text_array_param(times)}};
}

// The marks of an account's threads: service "gmail", the account, the thread id.
units::UnitKey thread_key(const std::string& account, const std::string& thread_id) {
    return units::UnitKey{THREAD_MARKS, account, thread_id};
}

// Writes a thread read by a fetch; gives why not where the database refuses what the thread holds
// (a value too large for its column or index): refused again on every later sync it would keep the
// threads after it from being stored, so it is marked as its read would be. Any other database
// error is thrown.
std::optional<std::string> write_fetched_thread(const db::Pool& pool, const std::string& account,
                                                const DriverThreadMeta& meta) {
    try {
        upsert_thread_meta(pool, account, meta);
        return std::nullopt;
    } catch (const std::exception& e) {
        if (db::refusal_of(e) == db::Refusal::Other) throw;
        log::to_stderr("[email-sync] thread " + meta.id + " not stored: " + outer_message(e));
        return "not stored: " + outer_message(e);
    }
}

// Writes the threads whose reads had all answered when the fetch looked, in the order they
// answered: in one transaction when all of them are taken, which waits once for the disk where a
// transaction each would wait once a thread; one at a time when one fails, so that the threads
// before it are written, a refused one is marked and any other error is thrown, as when each is
// written on its own. Gives the ids stored.
std::vector<std::string> write_fetched_threads(const db::Pool& pool, const std::string& account,
                                               const std::vector<DriverThreadMeta>& group) {
    std::vector<std::string> stored;
    if (group.size() > 1) {
        try {
            upsert_threads_meta(pool, account, group);
            for (const DriverThreadMeta& meta : group) stored.push_back(meta.id);
            return stored;
        } catch (const std::exception&) {
            // Undone whole; written again one at a time below.
        }
    }
    for (const DriverThreadMeta& meta : group) {
        if (std::optional<std::string> refused = write_fetched_thread(pool, account, meta))
            units::mark(pool, thread_key(account, meta.id), http_client::Verdict::Refused, *refused,
                        std::nullopt);
        else
            stored.push_back(meta.id);
    }
    return stored;
}

}  // namespace

void upsert_thread_meta(const db::Pool& pool, const std::string& account, const DriverThreadMeta& meta) {
    upsert_threads_meta(pool, account, std::span<const DriverThreadMeta>(&meta, 1));
}

void upsert_threads_meta(const db::Pool& pool, const std::string& account,
                         std::span<const DriverThreadMeta> metas) {
    std::vector<db::Statement> statements;
    for (const DriverThreadMeta& meta : metas)
        if (std::optional<db::Statement> statement = thread_meta_statement(account, meta))
            statements.push_back(std::move(*statement));
    if (statements.empty()) return;
    db::Lease connection = pool.acquire();
    if (statements.size() == 1) {
        connection->exec(statements.front().sql, statements.front().params);
        return;
    }
    // Outside a transaction the statements of a pipeline form one implicit transaction: one round
    // trip and one commit for all of them.
    connection->exec_pipeline(statements);
}

Fetched fetch_threads_meta(const db::Pool& pool, const std::string& account, const MailDriverHandle& driver,
                           std::vector<std::string> thread_ids) {
    Fetched fetched;
    // The threads marked before this fetch: a mark is cleared once its thread is taken.
    std::unordered_set<std::string> marked;
    if (!thread_ids.empty())
        for (const units::Mark& mark : units::marks(pool, THREAD_MARKS, account)) marked.insert(mark.unit);
    auto taken = [&](const std::string& id) {
        ++fetched.taken;
        if (marked.erase(id) > 0) units::clear(pool, thread_key(account, id));
    };
    auto finished = std::make_shared<Finished>();
    std::size_t next = 0, running = 0;
    bool stopped = false;
    std::vector<std::string> refused_token;
    while (true) {
        // Once Gmail refused the token, no further read is started: each would be refused too.
        while (!stopped && running < METADATA_IN_FLIGHT && next < thread_ids.size()) {
            std::string id = thread_ids[next++];
            ++running;
            runtime::spawn([finished, driver, id] {
                Read read;
                read.id = id;
                try {
                    read.meta = driver->get_thread_metadata(id);
                    read.gone = !read.meta;
                } catch (const std::exception& e) {
                    read.error = outer_message(e);
                    read.verdict = http_client::verdict_of(e);
                    read.retry_after = http_client::retry_after_of(e);
                } catch (...) {
                    read.error = "an unknown failure";
                    read.verdict = http_client::Verdict::Refused;
                }
                std::lock_guard lock(finished->mutex);
                finished->outcomes.push_back(std::move(read));
                finished->ready.notify_one();
            });
        }
        if (running == 0) break;
        // Every read that has answered by now, in the order they answered.
        std::deque<Read> answered;
        {
            std::unique_lock lock(finished->mutex);
            finished->ready.wait(lock, [&] { return !finished->outcomes.empty(); });
            answered.swap(finished->outcomes);
        }
        running -= answered.size();
        std::vector<DriverThreadMeta> group;
        auto write_group = [&] {
            for (const std::string& id : write_fetched_threads(pool, account, group)) taken(id);
            group.clear();
        };
        for (Read& read : answered) {
            if (read.meta && !read.error) {
                group.push_back(std::move(*read.meta));
                continue;
            }
            // What answered before this one is written first.
            write_group();
            if (read.error) {
                log::to_stderr("[email-sync] thread " + read.id + " metadata failed: " + *read.error);
                if (read.verdict == http_client::Verdict::Reauthorise) {
                    stopped = true;
                    refused_token.push_back(read.id);
                    fetched.reauthorise_reason = *read.error;
                    continue;
                }
                units::mark(pool, thread_key(account, read.id), read.verdict, *read.error, read.retry_after);
                fetched.marked.push_back(read.id);
            } else if (read.gone) {
                pool.acquire()->exec("delete from email_threads where account_email = $1 and id = $2",
                                     {db::param(account), text_param(read.id)});
                pool.acquire()->exec("delete from email_messages where account_email = $1 and thread_id = $2",
                                     {db::param(account), text_param(read.id)});
                taken(read.id);
            }
        }
        write_group();
    }
    if (stopped) {
        // The refused reads first, then the ones never started, in the order they were asked.
        std::unordered_set<std::string> refused(refused_token.begin(), refused_token.end());
        for (std::size_t i = 0; i < next; ++i)
            if (refused.count(thread_ids[i]) > 0) fetched.untried.push_back(thread_ids[i]);
        fetched.untried.insert(fetched.untried.end(), thread_ids.begin() + static_cast<std::ptrdiff_t>(next),
                               thread_ids.end());
    }
    return fetched;
}

Fetched fetch_threads(const db::Pool& pool, const std::string& account, MailDriverHandle& driver,
                      std::vector<std::string> thread_ids) {
    Fetched fetched = fetch_threads_meta(pool, account, driver, std::move(thread_ids));
    if (fetched.untried.empty()) return fetched;
    // Gmail refused the token partway: renewed, the threads not tried are asked again; the ones
    // taken or marked before stay as they are.
    MailDriverHandle fresh = driver->renewed();
    if (!fresh)
        throw http_client::RequestFailed(http_client::Verdict::Reauthorise, fetched.reauthorise_reason,
                                         std::nullopt);
    driver = std::move(fresh);
    Fetched again = fetch_threads_meta(pool, account, driver, std::move(fetched.untried));
    again.taken += fetched.taken;
    again.marked.insert(again.marked.begin(), fetched.marked.begin(), fetched.marked.end());
    if (!again.untried.empty())
        throw http_client::RequestFailed(http_client::Verdict::Reauthorise, again.reauthorise_reason,
                                         std::nullopt);
    return again;
}

std::optional<std::string> account_note(const db::Pool& pool, const std::string& account,
                                        const std::vector<std::string>& skipped) {
    std::optional<std::string> note =
        units::summary(units::marks(pool, THREAD_MARKS, account), "thread", "threads");
    if (!skipped.empty()) {
        std::string passed = fmt::format("{} {} of Gmail's lists passed over: {}", skipped.size(),
                                         skipped.size() == 1 ? "entry" : "entries", skipped.front());
        note = note ? *note + "; " + passed : passed;
    }
    if (note) *note = unicode::replace_nul(*note);
    return note;
}

void sync_labels(const db::Pool& pool, const std::string& account, const MailDriver& driver) {
    std::vector<std::string> ids;
    for (const DriverLabel& label : driver.list_labels()) {
        pool.acquire()->exec(
            "insert into email_labels (account_email, id, name, kind, color, payload) values ($1, $2, $3, "
            "$4, $5, "
            "$6) on conflict (account_email, id) do update set name = excluded.name, kind = excluded.kind, "
            "color = "
            "excluded.color, payload = excluded.payload",
            {db::param(account), text_param(label.id), text_param(label.name), text_param(label.kind),
             label.color ? json_param(*label.color) : db::Param(), json_param(label.payload)});
        ids.push_back(unicode::replace_nul(label.id));
    }
    pool.acquire()->exec("delete from email_labels where account_email = $1 and id <> all($2)",
                         {db::param(account), db::text_array_param(ids)});
}

namespace {

// The seed body; gives whether the profile named a history point. A thread whose read fails is
// marked, to be asked again by the pulls on its own pause; the seed itself completes and stores its
// history point, since the mark keeps the thread where the point would have passed it.
bool seed_body(const db::Pool& pool, const std::string& account) {
    MailDriverHandle driver = driver_for(account);
    std::optional<std::string> history_id =
        renewing(driver, [](const MailDriver& d) { return d.current_history_id(); });
    renewing(driver, [&](const MailDriver& d) { sync_labels(pool, account, d); });
    Listed inbox = thread_ids_of(driver, std::string("INBOX"), INBOX_PAGE, INBOX_MOST);
    fetch_threads(pool, account, driver, std::move(inbox.ids));
    ThreadIdPage attached = renewing(driver, [](const MailDriver& d) {
        return d.list_thread_ids(std::nullopt, std::string("in:inbox has:attachment"), std::nullopt,
                                 ATTACHMENT_PAGE);
    });
    if (!attached.thread_ids.empty())
        pool.acquire()->exec(
            "update email_threads set has_attachments = true where account_email = $1 and id = any($2)",
            {db::param(account), db::text_array_param(attached.thread_ids)});
    pool.acquire()->exec(
        "update google_accounts set gmail_history_id = $2, gmail_last_sync_at = now(), gmail_sync_error = $3 "
        "where email = $1",
        {db::param(account), history_id, account_note(pool, account, inbox.skipped)});
    return history_id.has_value();
}

}  // namespace

void seed_account_inner(const db::Pool& pool, const std::string& account) { seed_body(pool, account); }

SeedOutcome seed_account(const db::Pool& pool, const std::string& account) {
    std::string key = seed_key(account);
    if (!try_begin(key)) return SeedOutcome::Skipped;
    bool seeded = false;
    try {
        seeded = seed_body(pool, account);
    } catch (const std::exception& e) {
        email::end(key);
        try {
            pool.acquire()->exec("update google_accounts set gmail_sync_error = $2 where email = $1",
                                 {db::param(account), db::param(outer_message(e))});
        } catch (const std::exception&) {
            // The seed's own failure is the one the caller hears of.
        }
        throw;
    }
    email::end(key);
    // Without a history point the account stays unseeded; an event would make the list start the
    // same seed again at once.
    return seeded ? SeedOutcome::Done : SeedOutcome::Skipped;
}

SeedOutcome backfill_folder(const db::Pool& pool, const std::string& account, const std::string& label) {
    std::string key = backfill_prefix(account) + label;
    if (!try_begin(key)) return SeedOutcome::Skipped;
    try {
        MailDriverHandle driver = driver_for(account);
        Listed listed = thread_ids_of(driver, label, FOLDER_PAGE, FOLDER_MOST);
        fetch_threads(pool, account, driver, std::move(listed.ids));
        // A thread not taken is marked, and the pulls ask for it again; the account's listing
        // tells of it now.
        if (std::optional<std::string> note = account_note(pool, account, listed.skipped))
            pool.acquire()->exec("update google_accounts set gmail_sync_error = $2 where email = $1",
                                 {db::param(account), db::param(*note)});
    } catch (...) {
        // The key is let go, so that the folder's next empty first page asks again.
        email::end(key);
        throw;
    }
    return SeedOutcome::Done;
}

std::vector<std::string> fold_touched_threads(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

namespace {

SharedRuns& pulls() {
    static SharedRuns* runs = new SharedRuns;
    return *runs;
}

void pull_history_once(const db::Pool& pool, const std::string& account) {
    db::Result stored = pool.acquire()->exec(
        "select gmail_history_id from google_accounts where email = $1 and gmail_enabled",
        {db::param(account)});
    // An account without a mail-enabled row is not synced at all: a send's dispatch task from an
    // account switched off in the meantime must not seed it.
    if (stored.rows() == 0) return;
    std::optional<std::string> start = stored.get(0, 0);
    if (!start) {
        seed_account(pool, account);
        return;
    }
    send_due(pool, account);
    MailDriverHandle driver = driver_for(account);
    std::vector<std::string> touched, skipped;
    std::optional<std::string> newest, token;
    while (true) {
        std::optional<DriverHistoryPage> page =
            renewing(driver, [&](const MailDriver& d) { return d.list_history(*start, token); });
        if (!page) {
            pool.acquire()->exec("delete from email_threads where account_email = $1", {db::param(account)});
            pool.acquire()->exec("update google_accounts set gmail_history_id = null where email = $1",
                                 {db::param(account)});
            // The folders the wipe emptied fill again through their backfills.
            {
                std::lock_guard lock(in_flight_mutex);
                std::string prefix = backfill_prefix(account);
                auto& keys = in_flight();
                for (auto it = keys.lower_bound(prefix); it != keys.end() && it->rfind(prefix, 0) == 0;)
                    it = keys.erase(it);
            }
            seed_account(pool, account);
            return;
        }
        touched.insert(touched.end(), page->thread_ids.begin(), page->thread_ids.end());
        skipped.insert(skipped.end(), page->skipped.begin(), page->skipped.end());
        if (page->history_id) newest = page->history_id;
        if (!page->next_page_token) break;
        token = std::move(page->next_page_token);
    }
    for (const std::string& entry : skipped) log::to_stderr("[email-sync] " + account + ": " + entry);
    // The threads marked by earlier passes whose pause is over are asked again with the changes.
    for (std::string& id : units::due(pool, THREAD_MARKS, account, MARKS_PER_PULL))
        touched.push_back(std::move(id));
    // Every thread not taken is marked before the point moves past it, so none is lost.
    fetch_threads(pool, account, driver, fold_touched_threads(touched));
    pool.acquire()->exec(
        "update google_accounts set gmail_history_id = coalesce($2, gmail_history_id), gmail_last_sync_at = "
        "now(), gmail_sync_error = $3 where email = $1",
        {db::param(account), newest, account_note(pool, account, skipped)});
}

}  // namespace

void pull_history(const db::Pool& pool, const std::string& account) {
    pulls().run(account, [&] { pull_history_once(pool, account); });
}

std::size_t pulls_waiting(const std::string& account) { return pulls().waiting(account); }

void sync_org(const db::Pool& pool, const std::string& organization_id) {
    db::Result accounts = pool.acquire()->exec(
        "select email from google_accounts where organization_id = $1 and gmail_enabled order by "
        "connected_at",
        {db::param(organization_id)});
    for (const std::string& account : db::first_column_texts(accounts)) {
        try {
            pull_history(pool, account);
        } catch (const std::exception& e) {
            log::to_stderr("[email-sync] " + account + " failed: " + outer_message(e));
            pool.acquire()->exec("update google_accounts set gmail_sync_error = $2 where email = $1",
                                 {db::param(account), db::param(outer_message(e))});
        }
    }
}

void start_sync_loop(App& app, db::Pool pool, SyncLoopTiming timing) {
    runtime::spawn([&app, pool = std::move(pool), timing] {
        while (true) {
            std::this_thread::sleep_for(timing.period);
            std::vector<std::string> organizations;
            try {
                organizations = db::first_column_texts(pool.acquire()->exec(
                    "select distinct organization_id from google_accounts where gmail_enabled"));
            } catch (const std::exception&) {
                continue;
            }
            if (organizations.empty()) continue;
            for (const std::string& organization : organizations) {
                try {
                    sync_org(pool, organization);
                } catch (const std::exception&) {
                    // The next pass tries again; each account's own failure is on its row.
                }
            }
            emit_email_changed(app);
        }
    });
}

void start_enable_seed(App& app, const db::Pool& pool, const std::string& account) {
    runtime::spawn([&app, pool, account] {
        try {
            if (seed_account(pool, account) == SeedOutcome::Skipped) return;
        } catch (const std::exception&) {
            // The failure is on the account's row; the front end shows it from there.
        }
        emit_email_changed(app);
    });
}

void start_seed_if_needed(App& app, const db::Pool& pool, const std::string& account) {
    runtime::spawn([&app, pool, account] {
        try {
            if (seed_account(pool, account) == SeedOutcome::Done) emit_email_changed(app);
        } catch (const std::exception&) {
            // Stored on the account's row by the seed.
        }
    });
}

void start_backfill(App& app, const db::Pool& pool, const std::string& account, const std::string& label) {
    runtime::spawn([&app, pool, account, label] {
        try {
            if (backfill_folder(pool, account, label) == SeedOutcome::Done) emit_email_changed(app);
        } catch (const std::exception&) {
            // The key is free again, so the folder's next empty first page tries once more.
        }
    });
}

}  // namespace pelko::email
