#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "core/record_row.hpp"
#include "core/runtime.hpp"
#include "email/email.hpp"
#include "email/store.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::email {

namespace {

constexpr std::chrono::milliseconds DISPATCH_DELAY{15500};
constexpr std::size_t ERROR_CHARS = 300;

std::mutex seams_mutex;
DriverFactory& factory_slot() {
    static DriverFactory factory;
    return factory;
}
std::atomic<std::int64_t> dispatch_delay_ms{0};

std::string message_of(const std::exception& e) { return e.what(); }

}  // namespace

void set_driver_factory(DriverFactory factory) {
    std::lock_guard lock(seams_mutex);
    factory_slot() = std::move(factory);
}

MailDriverHandle driver_for(const std::string& account) {
    DriverFactory factory;
    {
        std::lock_guard lock(seams_mutex);
        factory = factory_slot();
    }
    if (!factory) throw Error("no mail provider is registered");
    return factory(account);
}

std::chrono::milliseconds dispatch_delay() {
    std::int64_t set = dispatch_delay_ms.load();
    return set > 0 ? std::chrono::milliseconds(set) : DISPATCH_DELAY;
}

void set_dispatch_delay(std::chrono::milliseconds delay) { dispatch_delay_ms.store(delay.count()); }

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0, end = text.size();
    unicode::for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t) {
        if (count++ == max_chars && end == text.size()) end = offset;
    });
    return std::string(text.substr(0, end));
}

std::string queue_send(const db::Pool& pool, const std::string& account, const ComposeInput& input,
                       const std::optional<std::string>& draft_id) {
    Composed composed = compose(pool, account, input);
    nlohmann::ordered_json snapshot = {{"to", input.to}, {"cc", input.cc}, {"subject", input.subject}};
    db::Result row = pool.acquire()->exec(
        "insert into email_outbox (account_email, thread_id, draft_id, mime_raw, compose_json, send_after) "
        "values ($1, $2, $3, $4, $5, now() + interval '15 seconds') returning id",
        {db::param(account), composed.thread_id, draft_id, db::bytea_param(composed.raw),
         db::param(snapshot.dump())});
    return row.text(0, 0);
}

namespace {

// The Message-ID header of a composed message, angle brackets and all; none without one.
std::optional<std::string> message_id_of(std::string_view raw) {
    const std::size_t end = raw.find("\r\n\r\n");
    std::string_view headers = raw.substr(0, end);
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t line_end = headers.find("\r\n", at);
        if (line_end == std::string_view::npos) line_end = headers.size();
        std::string_view line = headers.substr(at, line_end - at);
        constexpr std::string_view NAME = "message-id:";
        if (line.size() > NAME.size() &&
            std::equal(NAME.begin(), NAME.end(), line.begin(), [](char a, char b) {
                return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
            })) {
            std::string_view value = unicode::trim_white_space(line.substr(NAME.size()));
            if (!value.empty()) return std::string(value);
        }
        at = line_end + 2;
    }
    return std::nullopt;
}

// How long a send whose answer never came waits before it is looked up: Gmail's search may not
// list a message the moment it was sent.
constexpr const char* UNCONFIRMED_WAIT = "1 minute";

// Each send of the account whose answer never came, once its wait is over, looked up at the
// provider by its Message-ID: found, it left and its row goes; not found, it is 'failed', so that
// a retry sends it once. A lookup that fails leaves the row as it is, to be looked up again.
void settle_unconfirmed(const db::Pool& pool, const std::string& account) {
    db::Result rows = pool.acquire()->exec(
        std::string("select id, mime_raw, error from email_outbox where account_email = $1 and status = "
                    "'unknown' and send_after <= now() - interval '") +
            UNCONFIRMED_WAIT + "' order by send_after",
        {db::param(account)});
    if (rows.rows() == 0) return;
    MailDriverHandle driver = driver_for(account);
    for (int i = 0; i < rows.rows(); ++i) {
        const std::string id = rows.text(i, 0);
        const std::optional<std::string> message_id = message_id_of(rows.bytes(i, 1));
        bool sent = false;
        try {
            sent = message_id && driver->has_message_id(*message_id);
        } catch (const std::exception& e) {
            log::to_stderr("[email-send] looking up an unconfirmed send failed: " + message_of(e));
            continue;
        }
        if (sent) {
            pool.acquire()->exec("delete from email_outbox where id = $1 and status = 'unknown'",
                                 {db::param(id)});
        } else {
            pool.acquire()->exec(
                "update email_outbox set status = 'failed', error = $2 where id = $1 and status = 'unknown'",
                {db::param(id),
                 db::param(first_chars("not sent: Gmail has no message of this send", ERROR_CHARS))});
        }
    }
}

}  // namespace

void send_due(const db::Pool& pool, const std::string& account) {
    settle_unconfirmed(pool, account);
    for (;;) {
        // The claim is one statement: the row it returns is 'sending' and no other drain's claim
        // can match it, so no lock is held while the provider is called.
        db::Result claimed = pool.acquire()->exec(
            "update email_outbox set status = 'sending' where id = (select id from email_outbox where "
            "account_email = $1 and status = 'queued' and send_after <= now() order by send_after limit 1 "
            "for update skip locked) returning id, mime_raw, thread_id, draft_id",
            {db::param(account)});
        if (claimed.rows() == 0) return;
        std::string id = claimed.text(0, 0);
        std::string raw = claimed.bytes(0, 1);
        std::optional<std::string> thread_id = claimed.get(0, 2);
        std::optional<std::string> draft_id = claimed.get(0, 3);

        std::optional<std::string> failure;
        bool unconfirmed = false;
        try {
            MailDriverHandle driver = driver_for(account);
            // A refused token sent nothing: renewed, the send is made once more.
            renewing(driver, [&](const MailDriver& d) { return d.send_raw(raw, thread_id); });
            if (draft_id) {
                try {
                    driver->delete_draft(*draft_id);
                } catch (const std::exception& e) {
                    log::to_stderr("[email-send] draft cleanup failed: " + message_of(e));
                }
            }
        } catch (const SendUnconfirmed& e) {
            failure = message_of(e);
            unconfirmed = true;
        } catch (const std::exception& e) {
            failure = message_of(e);
        }
        if (unconfirmed) {
            // Gmail may have sent it: the row waits, not to be sent again, until it is looked up.
            pool.acquire()->exec(
                "update email_outbox set status = 'unknown', error = $2, send_after = now() where id = $1",
                {db::param(id),
                 db::param(unicode::replace_nul(
                     first_chars("not confirmed, looked up before any retry: " + *failure, ERROR_CHARS)))});
        } else if (!failure) {
            pool.acquire()->exec("delete from email_outbox where id = $1", {db::param(id)});
        } else {
            pool.acquire()->exec(
                "update email_outbox set status = 'failed', error = $2 where id = $1",
                {db::param(id), db::param(unicode::replace_nul(first_chars(*failure, ERROR_CHARS)))});
        }
    }
}

void undo_send(const db::Pool& pool, const std::string& outbox_id) {
    db::Result done = pool.acquire()->exec(
        R"(with target as (select id from email_outbox where id = $1),
                gone as (delete from email_outbox o using target t
                         where o.id = t.id and o.status = 'queued' returning o.id)
           select (select count(*) from target), (select count(*) from gone))",
        {db::param(outbox_id)});
    if (done.text(0, 0) == "0") throw Error("outbox entry not found: " + outbox_id);
    if (done.text(0, 1) == "0") throw Error("too late — the message already left");
}

void requeue_failed(const db::Pool& pool, const std::string& outbox_id) {
    db::Result done = pool.acquire()->exec(
        R"(with target as (select id from email_outbox where id = $1),
                requeued as (update email_outbox o set status = 'queued', error = null, send_after = now()
                             from target t where o.id = t.id and o.status = 'failed')
           select count(*) from target)",
        {db::param(outbox_id)});
    if (done.text(0, 0) == "0") throw Error("outbox entry not found: " + outbox_id);
}

void discard_outbox(const db::Pool& pool, const std::string& outbox_id) {
    db::Result gone = pool.acquire()->exec("delete from email_outbox where id = $1", {db::param(outbox_id)});
    if (gone.affected() == 0) throw Error("outbox entry not found: " + outbox_id);
}

std::vector<OutboxDto> list_outbox(const db::Pool& pool, const std::string& account) {
    db::Result rows = pool.acquire()->exec(
        "select id, coalesce(compose_json->>'subject', '') as subject, status, error, send_after from "
        "email_outbox where account_email = $1 order by created_at",
        {db::param(account)});
    return record::read_rows<OutboxDto>(rows);
}

void start_dispatch(App& app, const db::Pool& pool, const std::string& account) {
    auto started = std::chrono::steady_clock::now();
    runtime::spawn([&app, pool, account, started] {
        std::this_thread::sleep_until(started + dispatch_delay());
        try {
            send_due(pool, account);
            try {
                pull_history(pool, account);
            } catch (const std::exception& e) {
                log::to_stderr("[email-send] post-send sync failed: " + message_of(e));
            }
        } catch (const std::exception& e) {
            log::to_stderr("[email-send] dispatch failed: " + message_of(e));
        }
        emit_email_changed(app);
    });
}

std::string save_draft(const db::Pool& pool, const std::string& account, const ComposeInput& input,
                       const std::optional<std::string>& draft_id) {
    Composed composed = compose(pool, account, input);
    return driver_for(account)->save_draft(composed.raw, composed.thread_id, draft_id);
}

std::optional<std::string> draft_id_for_message(const std::string& account, const std::string& message_id) {
    for (const DraftRef& draft : driver_for(account)->list_drafts())
        if (draft.second == message_id) return draft.first;
    return std::nullopt;
}

}  // namespace pelko::email
