#include "core/unit_marks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/unicode.hpp"

namespace pelko::units {
namespace {

using namespace std::chrono;
using http_client::Verdict;

// The most of a reason a mark keeps: it is shown in a listing, not read as a log.
constexpr std::size_t REASON_BYTES = 400;

// A text as a mark may hold it: valid UTF-8 without NUL, cut at a character.
std::string storable(std::string_view text) {
    std::string clean = unicode::replace_nul(unicode::decode_lossy(text));
    std::string_view cut = unicode::utf8_prefix(clean, REASON_BYTES);
    return cut.size() < clean.size() ? std::string(cut) + "\xE2\x80\xA6" : clean;
}

Verdict verdict_named(std::string_view name) {
    for (Verdict verdict : {Verdict::Taken, Verdict::RetryLater, Verdict::Refused, Verdict::Reauthorise})
        if (http_client::verdict_name(verdict) == name) return verdict;
    return Verdict::Refused;
}

std::string outer(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

}  // namespace

seconds backoff(Verdict verdict, int attempts, std::optional<seconds> retry_after) {
    const bool refused = verdict == Verdict::Refused;
    const seconds first = refused ? minutes(15) : seconds(30);
    const seconds most = refused ? hours(24) : hours(6);
    seconds pause = first;
    for (int i = 1; i < attempts && pause < most; ++i) pause *= 2;
    pause = std::min(pause, most);
    if (retry_after && *retry_after > pause) pause = *retry_after;
    return pause;
}

void mark(const db::Pool& pool, const UnitKey& key, Verdict verdict, const std::string& reason,
          std::optional<seconds> retry_after) {
    // The attempt count and the pause are taken from the row as it stands, in the one statement.
    db::Result row = pool.acquire()->exec(
        "select attempts from unit_marks where service = $1 and owner = $2 and unit = $3",
        {db::param(key.service), db::param(storable(key.owner)), db::param(storable(key.unit))});
    const int attempts = row.rows() == 0 ? 1 : static_cast<int>(row.int64(0, 0)) + 1;
    const seconds pause = backoff(verdict, attempts, retry_after);
    pool.acquire()->exec(
        "insert into unit_marks (service, owner, unit, reason, verdict, attempts, retry_at) "
        "values ($1, $2, $3, $4, $5, $6::integer, now() + make_interval(secs => $7::double precision)) "
        "on conflict (service, owner, unit) do update set reason = excluded.reason, verdict = excluded.verdict, "
        "attempts = excluded.attempts, retry_at = excluded.retry_at",
        {db::param(key.service), db::param(storable(key.owner)), db::param(storable(key.unit)),
         db::param(storable(reason)), db::param(std::string(http_client::verdict_name(verdict))),
         db::param(std::to_string(attempts)), db::param(std::to_string(pause.count()))});
}

void clear(const db::Pool& pool, const UnitKey& key) {
    pool.acquire()->exec("delete from unit_marks where service = $1 and owner = $2 and unit = $3",
                         {db::param(key.service), db::param(storable(key.owner)), db::param(storable(key.unit))});
}

std::vector<Mark> marks(const db::Pool& pool, const std::string& service, const std::string& owner) {
    db::Result rows = pool.acquire()->exec(
        "select unit, reason, verdict, attempts, "
        "to_char(retry_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') as retry_at "
        "from unit_marks where service = $1 and owner = $2 order by marked_at, unit",
        {db::param(service), db::param(storable(owner))});
    std::vector<Mark> out;
    for (int i = 0; i < rows.rows(); ++i)
        out.push_back(Mark{rows.text(i, 0), rows.text(i, 1), verdict_named(rows.text(i, 2)),
                           static_cast<int>(rows.int64(i, 3)), rows.text(i, 4)});
    return out;
}

std::vector<std::string> due(const db::Pool& pool, const std::string& service, const std::string& owner,
                             std::size_t most) {
    return db::first_column_texts(pool.acquire()->exec(
        "select unit from unit_marks where service = $1 and owner = $2 and retry_at <= now() "
        "order by marked_at, unit limit $3::bigint",
        {db::param(service), db::param(storable(owner)), db::param(std::to_string(most))}));
}

void forget(const db::Pool& pool, const std::string& service, const std::string& owner) {
    pool.acquire()->exec("delete from unit_marks where service = $1 and owner = $2",
                         {db::param(service), db::param(storable(owner))});
}

std::optional<std::string> summary(const std::vector<Mark>& marks, const std::string& noun,
                                   const std::string& plural) {
    if (marks.empty()) return std::nullopt;
    return fmt::format("{} {} not taken; {} {}: {}", marks.size(), marks.size() == 1 ? noun : plural, noun,
                       marks.front().unit, marks.front().reason);
}

Attempted attempt(const db::Pool& pool, const UnitKey& key, const std::function<void()>& take) {
    Attempted out;
    std::optional<seconds> pause;
    try {
        take();
        out.taken = true;
    } catch (const std::exception& e) {
        out.verdict = http_client::verdict_of(e);
        out.reason = outer(e);
        pause = http_client::retry_after_of(e);
    } catch (...) {
        out.verdict = Verdict::Refused;
        out.reason = "an unknown failure";
    }
    if (out.taken) {
        clear(pool, key);
    } else {
        mark(pool, key, out.verdict, out.reason, pause);
    }
    return out;
}

Walked walk(const db::Pool& pool, const std::string& service, const std::string& owner,
            const std::vector<std::string>& units, const std::function<void(const std::string&)>& take) {
    Walked out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        Attempted attempted = attempt(pool, UnitKey{service, owner, units[i]}, [&] { take(units[i]); });
        if (attempted.taken) {
            ++out.taken;
            continue;
        }
        if (attempted.verdict == Verdict::Reauthorise) {
            out.reauthorise = true;
            out.untried.assign(units.begin() + static_cast<std::ptrdiff_t>(i), units.end());
            return out;
        }
        out.failed.push_back(units[i]);
    }
    return out;
}

}  // namespace pelko::units
