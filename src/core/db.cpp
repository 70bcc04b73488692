#include "core/db.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/db_internal.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

namespace pelko::db {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* POOL_CLOSED = "attempted to acquire a connection on a closed pool";
constexpr const char* REDACTED = "********";
// How soon the maintenance thread tries again after it could not reopen a connection
// to keep the minimum, so a server that is down is not hammered.
constexpr auto REOPEN_RETRY = std::chrono::seconds(1);

// A time-out as the user reads it: "5 s", or "500 ms" below a whole second.
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

// The failure of an acquire that waited out the pool's time-out. The pool's own text stays
// beneath it: it alone would read as a fault of the pool, where the server is what went quiet.
Error timed_out(const PoolOptions& options, std::string_view what) {
    return Error(
        fmt::format("{} ({} within {})", NOT_ANSWERING, what, duration_text(options.acquire_timeout)),
        {POOL_TIMED_OUT}, Error::Origin::Database);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The password written in a URL, raw and decoded, from its user-info part and from a
// "password" query parameter. libpq quotes parts of a malformed URL back in its error
// text, so every one of these must be blanked out of any message we pass on.
std::vector<std::string> url_secrets(std::string_view url) {
    std::vector<std::string> secrets;
    auto add = [&](std::string_view raw) {
        if (raw.empty()) return;
        secrets.emplace_back(raw);
        auto decoded = percent::decode(raw);
        if (decoded != raw && !decoded.empty()) secrets.push_back(std::move(decoded));
    };
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return secrets;
    auto rest = url.substr(scheme_end + 3);
    // libpq ends the user-info part at the first '@' that comes before any '/'.
    auto end = rest.find_first_of("@/");
    if (end != std::string_view::npos && rest[end] == '@') {
        auto user_info = rest.substr(0, end);
        auto colon = user_info.find(':');
        if (colon != std::string_view::npos) add(user_info.substr(colon + 1));
    }
    auto query_start = url.find('?');
    if (query_start != std::string_view::npos) {
        auto query = url.substr(query_start + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            auto pair = query.substr(0, amp);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && percent::decode(pair.substr(0, eq)) == "password") {
                add(pair.substr(eq + 1));
            }
            if (amp == std::string_view::npos) break;
            query = query.substr(amp + 1);
        }
    }
    // Longest first, so a secret that contains another is blanked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

std::string redact(std::string message, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) replace_all(message, secret, REDACTED);
    return message;
}

bool valid_ports(std::string_view ports) {
    while (true) {
        auto comma = ports.find(',');
        auto port = ports.substr(0, comma);
        if (!port.empty()) {
            int value = 0;
            auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
                return false;
            }
        }
        if (comma == std::string_view::npos) return true;
        ports = ports.substr(comma + 1);
    }
}

struct ParsedUrl {
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    std::vector<std::string> secrets;
};

// The session settings every connection starts with, so text values read the same
// whatever the server's defaults are: UTF-8, ISO dates, times in UTC.
constexpr const char* SESSION_OPTIONS = "-c DateStyle=ISO,MDY -c TimeZone=UTC -c extra_float_digits=2";

ParsedUrl parse_url(const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& defaults) {
    if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
        throw Error("invalid database URL: it must begin with \"postgres://\" or \"postgresql://\"");
    }
    ParsedUrl parsed;
    parsed.secrets = url_secrets(url);
    char* problem = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &problem);
    if (options == nullptr) {
        std::string text = problem != nullptr ? text::trimmed(problem) : "it cannot be parsed";
        if (problem != nullptr) PQfreemem(problem);
        throw Error("invalid database URL: " + redact(std::move(text), parsed.secrets));
    }
    bool has_encoding = false;
    std::string extra_options;
    for (auto* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        std::string keyword = option->keyword;
        std::string value = option->val;
        if (keyword == "port" && !valid_ports(value)) {
            PQconninfoFree(options);
            throw Error("invalid database URL: invalid port \"" + redact(value, parsed.secrets) + "\"");
        }
        if (keyword == "password" && !value.empty()) parsed.secrets.push_back(value);
        if (keyword == "client_encoding") has_encoding = true;
        if (keyword == "options") {
            extra_options = value;
            continue;
        }
        parsed.keywords.push_back(std::move(keyword));
        parsed.values.push_back(std::move(value));
    }
    PQconninfoFree(options);
    for (const auto& [keyword, value] : defaults) {
        if (std::find(parsed.keywords.begin(), parsed.keywords.end(), keyword) != parsed.keywords.end())
            continue;
        parsed.keywords.push_back(keyword);
        parsed.values.push_back(value);
    }
    if (!has_encoding) {
        parsed.keywords.emplace_back("client_encoding");
        parsed.values.emplace_back("UTF8");
    }
    // The URL's own options come last, so they win over ours.
    parsed.keywords.emplace_back("options");
    parsed.values.push_back(extra_options.empty() ? std::string(SESSION_OPTIONS)
                                                  : std::string(SESSION_OPTIONS) + " " + extra_options);
    std::sort(parsed.secrets.begin(), parsed.secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return parsed;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Options

PoolOptions main_options() {
    using namespace std::chrono_literals;
    return PoolOptions{20, 2, 5s, 600s, 1800s, true, 2s};
}

PoolOptions background_options() {
    using namespace std::chrono_literals;
    return PoolOptions{8, 0, 30s, 600s, 1800s, true, 2s};
}

// ---------------------------------------------------------------------------------
// Pool

namespace {

struct IdleConnection {
    std::unique_ptr<Connection> connection;
    Clock::time_point created;
    Clock::time_point idle_since;
};

}  // namespace

struct PoolShared : std::enable_shared_from_this<PoolShared> {
    PoolOptions options{};
    ParsedUrl url;
    std::string database;

    mutable std::mutex mutex;
    // Signalled whenever a connection or a slot frees up, or the queue moves.
    std::condition_variable changed;
    std::condition_variable maintenance_wake;
    // Most recently returned last, so quiet periods let the oldest idle ones expire.
    std::deque<IdleConnection> idle;
    // Open connections, lent or idle, and those being opened.
    int size = 0;
    int opening = 0;
    // Tickets of the callers waiting in acquire(), in arrival order.
    std::deque<uint64_t> waiters;
    uint64_t next_ticket = 0;
    bool closed = false;
    // Set from the options; cleared by open_rest_of_minimum().
    bool rest_of_minimum_held = false;
    std::thread maintenance;

    ~PoolShared();
};

namespace {

// The restarts of the embedded server under way, and the pools' callers waiting for them to end.
struct Restarts {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    std::atomic<uint64_t> generation{0};
};

Restarts& restarts() {
    // Never destroyed: a pool may still wait while the process exits.
    static auto* cell = new Restarts;
    return *cell;
}

// The longest a caller waits for a restart of the server to end: as long as a restart keeps
// trying.
constexpr auto RESTART_WAIT = std::chrono::minutes(1);
// The pause between two connections tried while the server refuses them and no restart is known
// yet: its end is noticed a moment after the kill.
constexpr auto REFUSED_PAUSE = std::chrono::milliseconds(100);

// How a failure to connect says the server is down or not yet up, which passes once it is
// (re)started. A server killed a moment ago may still take the connection and then end it
// unanswered.
enum class NotUp {
    // Any other failure: the server is up and refused for a reason of its own.
    No,
    // Down or going down: it comes back when it is started again.
    Down,
    // In its own recovery after a killed backend: it comes back by itself, without a restart of
    // ours, as surely as after one.
    Recovering,
};

NotUp server_not_up(const std::exception& failure) {
    struct Cause {
        std::string_view text;
        NotUp meaning;
    };
    const Cause causes[] = {
        {std::strerror(ECONNREFUSED), NotUp::Down},
        {std::strerror(ECONNRESET), NotUp::Down},
        {"server closed the connection unexpectedly", NotUp::Down},
        {"the database system is starting up", NotUp::Recovering},
        {"the database system is in recovery mode", NotUp::Recovering},
        // Said instead of "in recovery mode" while the recovery has not reached a consistent state.
        {"the database system is not yet accepting connections", NotUp::Recovering},
        {"the database system is shutting down", NotUp::Down},
    };
    const std::string text = failure.what();
    for (const Cause& cause : causes) {
        if (text.find(cause.text) != std::string::npos) return cause.meaning;
    }
    return NotUp::No;
}

// Waits, after a connection the server refused, before the next try: until a restart under way
// has ended (at most RESTART_WAIT from `start`), else a short pause within `deadline`. False
// when neither leaves time for another try.
bool wait_for_server(Clock::time_point start, Clock::time_point deadline) {
    Restarts& cell = restarts();
    std::unique_lock lock(cell.mutex);
    if (cell.running > 0) {
        return cell.ended.wait_until(lock, start + RESTART_WAIT, [&] { return cell.running == 0; });
    }
    if (Clock::now() + REFUSED_PAUSE >= deadline) return false;
    cell.ended.wait_for(lock, REFUSED_PAUSE);
    return true;
}

std::unique_ptr<Connection> open_one(const PoolShared& shared, Clock::time_point deadline) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (size_t i = 0; i < shared.url.keywords.size(); ++i) {
        keywords.push_back(shared.url.keywords[i].c_str());
        values.push_back(shared.url.values[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(keywords.data(), values.data(), 0),
                                                      &PQfinish);
    if (!conn) throw Error("could not allocate a database connection");
    auto failure = [&] {
        return Error(redact(text::trimmed(PQerrorMessage(conn.get())), shared.url.secrets),
                     Error::Origin::Database);
    };
    if (PQstatus(conn.get()) == CONNECTION_BAD) throw failure();

    // libpq's own connect_timeout counts whole seconds per host; polling ourselves
    // keeps the attempt inside the caller's deadline.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) throw failure();
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0) throw timed_out(shared.options, "no connection opened");
        int socket = PQsocket(conn.get());
        if (socket < 0) throw failure();
        pollfd descriptor{socket, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Error(fmt::format("could not wait for the database connection: {}", std::strerror(errno)));
        }
        if (ready == 0) continue;
        state = PQconnectPoll(conn.get());
    }
    return std::make_unique<Connection>(conn.release());
}

// The listener of on_sessions_lost(), and whether a lost session was found since it last ran.
struct LostSessions {
    std::mutex mutex;
    std::function<void()> listener;
    std::atomic<bool> found{false};
};

LostSessions& lost_sessions() {
    // Never destroyed: a pool may still open a connection while the process exits.
    static auto* cell = new LostSessions;
    return *cell;
}

// After a connection was opened: the server accepts again, so what a lost session asks for can
// begin.
void after_connected() {
    LostSessions& cell = lost_sessions();
    if (!cell.found.load(std::memory_order_relaxed) || !cell.found.exchange(false)) return;
    std::function<void()> listener;
    {
        std::lock_guard lock(cell.mutex);
        listener = cell.listener;
    }
    if (listener) log::best_effort(log::PG_CLIENT, "tell of the lost sessions", listener);
}

std::unique_ptr<Connection> connect_waiting(const PoolShared& shared, Clock::time_point start,
                                            Clock::time_point deadline);

std::unique_ptr<Connection> open_connection(const PoolShared& shared, Clock::time_point deadline) {
    std::unique_ptr<Connection> conn = open_one(shared, deadline);
    // The pool's state outlives none of its connections' uses: a lease keeps it alive.
    conn->set_reopen([pool = shared.weak_from_this()] {
        std::shared_ptr<const PoolShared> live = pool.lock();
        if (!live) throw Error(POOL_CLOSED, Error::Origin::Database);
        {
            std::lock_guard lock(live->mutex);
            if (live->closed) throw Error(POOL_CLOSED, Error::Origin::Database);
        }
        const Clock::time_point start = Clock::now();
        return connect_waiting(*live, start, start + live->options.acquire_timeout);
    });
    after_connected();
    return conn;
}

// Opens a connection by `deadline`. A server that is down refuses at once; the caller waits for it
// to come back (its restart, or within its own deadline; through its recovery after a crash too)
// and is then connected as it would have been.
std::unique_ptr<Connection> connect_waiting(const PoolShared& shared, Clock::time_point start,
                                            Clock::time_point deadline) {
    Clock::time_point connect_by = deadline;
    for (;;) {
        try {
            return open_connection(shared, connect_by);
        } catch (const Error& e) {
            const NotUp not_up = server_not_up(e);
            if (not_up == NotUp::No) throw;
            // A server that comes back by itself is waited for as long as a restart would be.
            const Clock::time_point wait_by =
                not_up == NotUp::Recovering ? std::max(deadline, start + RESTART_WAIT) : deadline;
            if (!wait_for_server(start, wait_by)) throw;
            connect_by = std::max(wait_by, Clock::now() + shared.options.acquire_timeout);
        }
    }
}

// Whether a returned connection can serve the next borrower as it stands: a caller
// that left a transaction open (or failed inside one) gets it rolled back here, so
// nobody inherits its half-done work.
bool reusable(Connection& conn) {
    if (conn.broken() || conn.swollen()) return false;
    switch (PQtransactionStatus(conn.raw())) {
        case PQTRANS_IDLE:
            return true;
        case PQTRANS_INTRANS:
        case PQTRANS_INERROR:
            try {
                conn.exec("ROLLBACK");
            } catch (const std::exception&) {
                return false;
            }
            return PQtransactionStatus(conn.raw()) == PQTRANS_IDLE;
        default:
            return false;
    }
}

void give_back(PoolShared& shared, std::unique_ptr<Connection> conn, Clock::time_point created, bool keep) {
    std::unique_ptr<Connection> dropped;
    {
        std::lock_guard lock(shared.mutex);
        auto now = Clock::now();
        if (!keep || shared.closed || now - created >= shared.options.max_lifetime) {
            dropped = std::move(conn);
            shared.size -= 1;
            shared.maintenance_wake.notify_all();
        } else {
            shared.idle.push_back(IdleConnection{std::move(conn), created, now});
        }
        shared.changed.notify_all();
    }
}

}  // namespace

void internal::note_session_lost() { lost_sessions().found = true; }

void on_sessions_lost(std::function<void()> listener) {
    std::lock_guard lock(lost_sessions().mutex);
    lost_sessions().listener = std::move(listener);
}

internal::ServerRestart::ServerRestart() {
    std::lock_guard lock(restarts().mutex);
    ++restarts().running;
    restarts().generation.fetch_add(1);
}

uint64_t internal::server_generation() { return restarts().generation.load(); }

internal::ServerRestart::~ServerRestart() {
    {
        std::lock_guard lock(restarts().mutex);
        --restarts().running;
    }
    restarts().ended.notify_all();
}

namespace {

Lease acquire_from(PoolShared& shared, Clock::time_point start, Clock::time_point deadline) {
    const auto& options = shared.options;
    auto lend = [&](std::unique_ptr<Connection> conn, Clock::time_point created) {
        auto waited = Clock::now() - start;
        if (waited > options.slow_acquire_threshold) {
            log::warn(log::PG_CLIENT, "acquired connection, but time to acquire exceeded slow threshold");
        }
        return Lease(shared.shared_from_this(), std::move(conn), created);
    };

    std::unique_lock lock(shared.mutex);
    if (shared.closed) throw Error(POOL_CLOSED, Error::Origin::Database);
    const uint64_t ticket = shared.next_ticket++;
    shared.waiters.push_back(ticket);
    auto leave_queue = [&] {
        shared.waiters.erase(std::find(shared.waiters.begin(), shared.waiters.end(), ticket));
        shared.changed.notify_all();
    };
    auto my_turn = [&] {
        return shared.waiters.front() == ticket &&
               (!shared.idle.empty() || shared.size < options.max_connections);
    };

    for (;;) {
        if (shared.closed) {
            leave_queue();
            throw Error(POOL_CLOSED, Error::Origin::Database);
        }
        if (my_turn() && !shared.idle.empty()) {
            IdleConnection item = std::move(shared.idle.back());
            shared.idle.pop_back();
            shared.waiters.pop_front();
            shared.changed.notify_all();
            lock.unlock();
            const bool expired = Clock::now() - item.created >= options.max_lifetime;
            const bool lost =
                !expired && options.test_before_acquire && !item.connection->usable_after_idle();
            if (!expired && !lost) return lend(std::move(item.connection), item.created);
            if (lost) internal::note_session_lost();
            item.connection.reset();
            lock.lock();
            shared.size -= 1;
            shared.maintenance_wake.notify_all();
            // The dropped connection was ours to use; we keep our place at the front.
            shared.waiters.push_front(ticket);
            continue;
        }
        if (my_turn()) {
            shared.size += 1;
            shared.opening += 1;
            shared.waiters.pop_front();
            shared.changed.notify_all();
            lock.unlock();
            std::unique_ptr<Connection> conn;
            try {
                conn = connect_waiting(shared, start, deadline);
            } catch (...) {
                lock.lock();
                shared.size -= 1;
                shared.opening -= 1;
                shared.changed.notify_all();
                shared.maintenance_wake.notify_all();
                throw;
            }
            auto created = Clock::now();
            lock.lock();
            shared.opening -= 1;
            if (shared.closed) {
                shared.size -= 1;
                lock.unlock();
                conn.reset();
                throw Error(POOL_CLOSED, Error::Origin::Database);
            }
            lock.unlock();
            return lend(std::move(conn), created);
        }
        if (Clock::now() >= deadline ||
            shared.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A wake-up right at the deadline may still have freed a connection for us.
            if (!shared.closed && my_turn()) continue;
            leave_queue();
            throw timed_out(options, "no connection free");
        }
    }
}

// The pool's housekeeping: closes idle connections above the minimum once they have
// idled out, retires connections past their lifetime, and reopens up to the minimum.
// It sleeps until the next connection is due, or until a connection is dropped.
void maintain(PoolShared& shared) {
    const auto& options = shared.options;
    std::unique_lock lock(shared.mutex);
    while (!shared.closed) {
        auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> closing;
        for (auto it = shared.idle.begin(); it != shared.idle.end();) {
            if (now - it->created >= options.max_lifetime) {
                closing.push_back(std::move(it->connection));
                it = shared.idle.erase(it);
                shared.size -= 1;
            } else {
                ++it;
            }
        }
        for (auto it = shared.idle.begin();
             it != shared.idle.end() && shared.size > options.min_connections;) {
            if (now - it->idle_since >= options.idle_timeout) {
                closing.push_back(std::move(it->connection));
                it = shared.idle.erase(it);
                shared.size -= 1;
            } else {
                ++it;
            }
        }
        if (!closing.empty()) {
            shared.changed.notify_all();
            lock.unlock();
            closing.clear();
            lock.lock();
        }

        bool reopen_failed = false;
        while (!shared.closed && !shared.rest_of_minimum_held && shared.size < options.min_connections) {
            shared.size += 1;
            shared.opening += 1;
            lock.unlock();
            std::unique_ptr<Connection> conn;
            try {
                conn = open_connection(shared, Clock::now() + options.acquire_timeout);
            } catch (const std::exception& e) {
                log::debug(log::PG_CLIENT, "could not reopen a pool connection: {}", e.what());
            }
            auto opened = Clock::now();
            lock.lock();
            shared.opening -= 1;
            if (!conn || shared.closed) {
                shared.size -= 1;
                if (conn) {
                    lock.unlock();
                    conn.reset();
                    lock.lock();
                }
                reopen_failed = !conn;
                break;
            }
            shared.idle.push_back(IdleConnection{std::move(conn), opened, opened});
            shared.changed.notify_all();
        }
        if (shared.closed) break;

        now = Clock::now();
        auto next = now + std::min(options.idle_timeout, options.max_lifetime);
        for (const auto& item : shared.idle) {
            next = std::min(next, item.created + options.max_lifetime);
            // One already idle past its time-out stays only because of the minimum;
            // waiting for it again would spin.
            auto idle_due = item.idle_since + options.idle_timeout;
            if (idle_due > now) next = std::min(next, idle_due);
        }
        if (reopen_failed) next = std::min<Clock::time_point>(next, now + REOPEN_RETRY);
        shared.maintenance_wake.wait_until(lock, next);
    }
}

void close_pool(PoolShared& shared) {
    std::deque<IdleConnection> closing;
    std::thread worker;
    {
        std::lock_guard lock(shared.mutex);
        shared.closed = true;
        closing.swap(shared.idle);
        shared.size -= static_cast<int>(closing.size());
        worker = std::move(shared.maintenance);
        shared.changed.notify_all();
        shared.maintenance_wake.notify_all();
    }
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

// Owned by the Pool handles only (leases hold the shared state itself), so the pool
// closes when the last handle goes even while connections are still lent out.
struct PoolCloser {
    std::shared_ptr<PoolShared> shared;
    ~PoolCloser() {
        if (shared) close_pool(*shared);
    }
};

PoolShared& checked(const std::shared_ptr<PoolShared>& shared) {
    if (!shared) throw Error("the database pool is not open");
    return *shared;
}

}  // namespace

PoolShared::~PoolShared() {
    if (maintenance.joinable()) close_pool(*this);
}

Pool Pool::open(const std::string& url, const PoolOptions& options) { return open(url, options, true); }

Pool Pool::open_unconnected(const std::string& url, const PoolOptions& options) {
    return open(url, options, false);
}

Pool Pool::open(const std::string& url, const PoolOptions& options, bool connect_now) {
    if (options.max_connections < 1 || options.min_connections < 0 ||
        options.min_connections > options.max_connections) {
        throw Error(fmt::format("invalid pool limits: at most {} and at least {} connections",
                                options.max_connections, options.min_connections));
    }
    auto shared = std::make_shared<PoolShared>();
    shared->options = options;
    shared->rest_of_minimum_held = options.rest_of_minimum_held;
    shared->url = parse_url(url, options.defaults);

    for (size_t i = 0; i < shared->url.keywords.size(); ++i)
        if (shared->url.keywords[i] == "dbname") shared->database = shared->url.values[i];
    // One connection is opened here, which tells at once whether the URL works; the maintenance
    // thread opens the rest of the minimum after it, so a start waits for one connection, not
    // for all of them, and the next borrower finds the second one open or nearly so. Not beside
    // it: password authentication is hashing that the crypto library serialises between threads,
    // so two handshakes at once each take about as long as both one after the other.
    const bool first_here = connect_now || shared->database.empty();
    if (first_here) {
        shared->size += 1;
        shared->opening += 1;
        std::unique_ptr<Connection> connection;
        try {
            connection = open_connection(*shared, Clock::now() + options.acquire_timeout);
        } catch (...) {
            {
                std::lock_guard lock(shared->mutex);
                shared->size -= 1;
                shared->opening -= 1;
            }
            close_pool(*shared);
            throw;
        }
        auto opened = Clock::now();
        std::lock_guard lock(shared->mutex);
        shared->database = PQdb(connection->raw());
        shared->opening -= 1;
        shared->idle.push_back(IdleConnection{std::move(connection), opened, opened});
        shared->changed.notify_all();
    }
    shared->maintenance = std::thread(maintain, std::ref(*shared));

    auto closer = std::make_shared<PoolCloser>();
    closer->shared = shared;
    Pool pool;
    pool.shared_ = std::shared_ptr<PoolShared>(closer, shared.get());
    return pool;
}

Lease Pool::acquire() const {
    auto& shared = checked(shared_);
    auto start = Clock::now();
    return acquire_from(shared, start, start + shared.options.acquire_timeout);
}

int Pool::size() const {
    auto& shared = checked(shared_);
    std::lock_guard lock(shared.mutex);
    return shared.size - shared.opening;
}

void Pool::open_rest_of_minimum() const {
    auto& shared = checked(shared_);
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.rest_of_minimum_held) return;
        shared.rest_of_minimum_held = false;
    }
    shared.maintenance_wake.notify_all();
}

int Pool::idle() const {
    auto& shared = checked(shared_);
    std::lock_guard lock(shared.mutex);
    return static_cast<int>(shared.idle.size());
}

int Pool::waiting() const {
    auto& shared = checked(shared_);
    std::lock_guard lock(shared.mutex);
    return static_cast<int>(shared.waiters.size());
}

const PoolOptions& Pool::options() const { return checked(shared_).options; }

std::string Pool::database() const { return checked(shared_).database; }

void Pool::close() { close_pool(checked(shared_)); }

Pool connect(const std::string& url) { return Pool::open(url, main_options()); }

Pool connect_background(const std::string& url) { return Pool::open(url, background_options()); }

// ---------------------------------------------------------------------------------
// Lease

Lease::Lease(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn)
    : Lease(std::move(pool), std::move(conn), Clock::now()) {}

Lease::Lease(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn, Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

Lease::~Lease() { release(); }

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
    }
    return *this;
}

void prepare_client() {
    // The same primitives the exchange takes: random bytes for the client's nonce, and a
    // PBKDF2 of HMAC-SHA-256, of two rounds here where the server's verifier asks thousands.
    unsigned char nonce[18];
    (void)RAND_bytes(nonce, sizeof nonce);
    static constexpr unsigned char SALT[] = {'p', 'e', 'l', 'k', 'o'};
    unsigned char key[32];
    (void)PKCS5_PBKDF2_HMAC("", 0, SALT, sizeof SALT, 2, EVP_sha256(), sizeof key, key);
}

void Lease::discard() {
    if (!conn_) return;
    auto pool = std::move(pool_);
    auto conn = std::move(conn_);
    if (pool) give_back(*pool, std::move(conn), created_, false);
}

void Lease::release() {
    if (!conn_) return;
    auto pool = std::move(pool_);
    auto conn = std::move(conn_);
    if (!pool) return;
    bool keep = reusable(*conn);
    give_back(*pool, std::move(conn), created_, keep);
}

}  // namespace pelko::db
