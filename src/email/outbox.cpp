#include <atomic>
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

void send_due(const db::Pool& pool, const std::string& account) {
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
        try {
            MailDriverHandle driver = driver_for(account);
            driver->send_raw(raw, thread_id);
            if (draft_id) {
                try {
                    driver->delete_draft(*draft_id);
                } catch (const std::exception& e) {
                    log::to_stderr("[email-send] draft cleanup failed: " + message_of(e));
                }
            }
        } catch (const std::exception& e) {
            failure = message_of(e);
        }
        if (!failure) {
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
    pool.acquire()->exec(
        "update email_outbox set status = 'queued', error = null, send_after = now() where id = $1 and "
        "status = 'failed'",
        {db::param(outbox_id)});
}

void discard_outbox(const db::Pool& pool, const std::string& outbox_id) {
    pool.acquire()->exec("delete from email_outbox where id = $1", {db::param(outbox_id)});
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
