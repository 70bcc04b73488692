#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"

struct pg_conn;
struct pg_result;

// The two connection pools on libpq: the main pool for user-facing work and the
// background pool for the long-running loops, so the loops never count against the
// main pool's connections.
namespace pelko::db {

struct PoolOptions {
    int max_connections;
    int min_connections;
    std::chrono::milliseconds acquire_timeout;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds max_lifetime;
    bool test_before_acquire;
    std::chrono::milliseconds slow_acquire_threshold;
    // Connection settings (libpq keywords and values) for what the URL does not set itself.
    std::vector<std::pair<std::string, std::string>> defaults = {};
    // Whether the maintenance thread waits for open_rest_of_minimum() before it opens the
    // connections beyond the first that the minimum asks for. A borrower that finds none idle still
    // opens one at once. For a start whose first steps borrow one connection at a time, and which
    // would otherwise share its processor with the second connection's password handshake.
    bool rest_of_minimum_held = false;
};

// Main pool: 20 / 2 / 5 s / 600 s / 1800 s / tested / 2 s.
PoolOptions main_options();
// Background pool: 8 / 0 / 30 s / 600 s / 1800 s / tested / 2 s.
PoolOptions background_options();

// The text of an acquire that waited out its time-out: the cause beneath what the borrower reads,
// "the database is not answering (no connection free within 5 s)" when every connection stayed
// lent, "(no connection opened within 5 s)" when the server took none, as a server that is
// stopped, or too busy to start a session, does. Retries look for this cause.
inline constexpr const char* POOL_TIMED_OUT = "pool timed out while waiting for an open connection";
inline constexpr const char* NOT_ANSWERING = "the database is not answering";

// A statement that failed, with what the server said of the cause besides its message.
class StatementError : public Error {
public:
    StatementError(std::string message, std::string sqlstate, std::string constraint,
                   Origin origin = Origin::Database)
        : Error(std::move(message), origin),
          sqlstate_(std::move(sqlstate)),
          constraint_(std::move(constraint)) {}

    // The server's five-character SQLSTATE ("23503"); empty when the connection failed.
    const std::string& sqlstate() const { return sqlstate_; }
    // The constraint a violation names; empty for any other failure.
    const std::string& constraint() const { return constraint_; }

private:
    std::string sqlstate_;
    std::string constraint_;
};

// Why a statement could not take a value it was given, as far as its failure tells.
enum class Refusal {
    // Any other failure, or one that names no value.
    Other,
    // A text holding NUL, which no text or JSON value of the database can hold.
    Nul,
    // A value too large to store in its column or to enter in an index.
    TooLarge,
};
Refusal refusal_of(const std::exception& failure);

// Whether the failure is the violation of the constraint `constraint` (a foreign key, a unique
// key or a check).
bool violates(const std::exception& failure, std::string_view constraint);

// A constraint of a statement's table, and what its violation says of the value that broke it:
// that the row it names does not exist, or that another row holds it already.
struct Violation {
    std::string_view constraint;
    std::string message;
};

// Runs `body`; the violation of one of the constraints comes out as an Error with its message and
// the failure's origin, every other failure as it was.
template <class F>
auto naming_violations(std::initializer_list<Violation> constraints, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const StatementError& failure) {
        for (const Violation& constraint : constraints) {
            if (violates(failure, constraint.constraint)) throw Error(constraint.message, failure.origin());
        }
        throw;
    }
}

// A query parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// A timestamp as the server writes it on a UTC session ("2026-12-17 02:10:05.123456+00") in the
// RFC 3339 form every record answers ("2026-12-17T02:10:05.123456Z").
std::string rfc3339_of_timestamp(std::string_view text);

// One query's rows (RAII over PGresult). Values are text; NULL is nullopt.
class Result {
public:
    explicit Result(pg_result* result);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const;
    int columns() const;
    // The index of the column called `name`; throws Error when the result has none.
    int column(std::string_view name) const;
    // The same, or none when the result has no such column.
    std::optional<int> find_column(std::string_view name) const;
    std::optional<std::string> get(int row, int column) const;
    // The value at (row, column), failing with a clear error when it is NULL.
    std::string text(int row, int column) const;
    // The same two without a copy, for a reader of many rows: views into the result, valid while
    // it lives.
    std::optional<std::string_view> get_view(int row, int column) const;
    std::string_view text_view(int row, int column) const;
    int64_t int64(int row, int column) const;
    bool boolean(int row, int column) const;
    // The same, by column name, for rows read by name rather than position.
    std::optional<std::string> get(int row, std::string_view name) const { return get(row, column(name)); }
    std::string text(int row, std::string_view name) const { return text(row, column(name)); }
    int64_t int64(int row, std::string_view name) const { return int64(row, column(name)); }
    bool boolean(int row, std::string_view name) const { return boolean(row, column(name)); }
    // A one-dimensional text[] value as its elements (parse_text_array), failing with a clear
    // error when it is NULL or no such array.
    std::vector<std::string> text_array(int row, int column) const;
    std::vector<std::string> text_array(int row, std::string_view name) const {
        return text_array(row, column(name));
    }
    // A BYTEA column decoded from its hex text form.
    std::string bytes(int row, int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    int64_t affected() const;
    pg_result* raw() const { return result_; }

private:
    pg_result* result_;
};

// One statement of a pipeline: its SQL text and its parameters.
struct Statement {
    std::string sql;
    std::vector<Param> params;
};

// One open connection. Every statement runs with `$1` parameters; values are never
// spliced into SQL text. A statement with parameters is prepared on the connection the
// first time it runs and reused by its SQL text afterwards, so a statement repeated per
// row is parsed and planned once per connection.
class Connection {
public:
    explicit Connection(pg_conn* conn);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with text parameters; throws Error with the server's message.
    Result exec(std::string_view sql, const std::vector<Param>& params = {});
    // Runs one statement unprepared, planned afresh for its parameters and the tables as they
    // stand: for a statement whose best plan depends on them. A prepared statement soon keeps one
    // plan for good, and a plan made while a table was small scans it whole once it has grown.
    Result exec_planned(std::string_view sql, const std::vector<Param>& params);
    // Runs the statements in their order in one round trip (libpq's pipeline mode) and
    // gives their results in the same order. The first failure is thrown once every answer
    // is read; the server skips what follows it. Outside a transaction the statements form
    // one implicit transaction, so a failure undoes those before it too; inside one, the
    // failure aborts it as any failed statement does.
    std::vector<Result> exec_pipeline(const std::vector<Statement>& statements);
    // The same round trip, for a caller with work to do while the server runs the later
    // statements: `sent` runs once every statement is sent, before any answer is awaited, and
    // `each` gets each statement's result (with its index) as soon as it has arrived. Once a
    // statement failed or a callback threw, no further callback runs; every answer is still
    // read, then the first failure is thrown, a statement's before a callback's.
    void exec_pipeline_each(const std::vector<Statement>& statements, const std::function<void()>& sent,
                            const std::function<void(std::size_t, const Result&)>& each);
    // Runs `sql`, a `copy … from stdin`, with the data `next` gives it piece by piece until it
    // gives false, so that the server stores one piece while the next is made. The server's
    // failure is thrown once the copy has ended, as exec throws it; one of `next` ends the copy
    // unfinished, which stores nothing, and is thrown then.
    void copy_from(std::string_view sql, const std::function<bool(std::string& piece)>& next);
    // Runs a script of one or more statements without parameters (migrations).
    void exec_script(std::string_view sql);

    // Whether the connection still answers (a cheap round trip).
    bool ping();
    // Whether a connection that sat idle can be lent. The server sends nothing unasked to an
    // idle connection unless something happened to it (its backend ended, the server shut
    // down), so a look at the socket, without a round trip, settles the usual case; only a
    // socket with something to read is pinged.
    bool usable_after_idle();
    bool broken() const;
    // What opens a connection of the same pool in place of this one: set by the pool on every
    // connection it opens. Before each statement sent outside a transaction, a connection whose
    // session the server has already ended (a crash, a restart, a killed backend: the socket says
    // so, or the server was found dead since the session opened) is replaced by a fresh one and the
    // statement goes there, so a save right after a crash is served once the server is back. A
    // statement sent outside a transaction whose session is lost before any answer (the server
    // died while the killed backend's socket had not yet told) is sent once more on a fresh
    // session: the server can only have run it if it died in the instant between making its
    // commit durable and answering. A session lost inside a transaction fails its statement,
    // since the rest of that transaction must not run on its own.
    using Reopen = std::function<std::unique_ptr<Connection>()>;
    void set_reopen(Reopen reopen) { reopen_ = std::move(reopen); }
    // For a borrower that holds what lives only as long as this session (a session lock): its
    // session is never replaced under it, and a statement after its loss fails.
    void keep_to_session() { reopen_ = nullptr; }
    // Whether the connection once sent a statement larger than LARGEST_KEPT_STATEMENT. libpq
    // keeps its send buffer at the size of the largest message it ever sent for as long as the
    // connection lives, so a pool closes such a connection when it is given back instead of
    // keeping it idle.
    bool swollen() const { return largest_sent_ > LARGEST_KEPT_STATEMENT; }
    pg_conn* raw() const { return conn_; }

    // The largest statement (its text and parameters) after which a connection is still kept:
    // a statement of megabytes (the sync marks of a large push) would otherwise hold megabytes
    // in every idle connection that carried one, for the pool's idle time-out.
    static constexpr std::size_t LARGEST_KEPT_STATEMENT = 256 * 1024;

private:
    std::vector<Result> run_pipeline(const std::vector<Statement>& statements,
                                     const std::function<void()>& sent,
                                     const std::function<void(std::size_t, const Result&)>& each);
    void forget_prepared(const std::string& sql);
    void note_sent(std::string_view sql, const std::vector<Param>& params);
    // Replaces a session the server ended while the connection was outside a transaction (see
    // set_reopen); called before every statement is sent.
    void revive_if_lost();
    // Opens the fresh session in place of a lost one.
    void reopen_after_loss();
    // Whether a statement sent with the session outside a transaction (`was_outside`) failed
    // because the session was lost before it answered, and may be sent once more.
    bool lost_before_answer(bool was_outside) const;

    pg_conn* conn_;
    Reopen reopen_;
    // Whether the last answer left the session outside a transaction: a session found lost is
    // replaced only then.
    bool outside_transaction_ = true;
    // The count of server deaths when the session opened (internal::server_generation).
    uint64_t generation_ = 0;
    // Set while a statement is sent the second time, so that it is never sent a third.
    bool resending_ = false;
    // Prepared statements of this connection by their SQL text.
    std::unordered_map<std::string, std::string> prepared_;
    uint64_t next_prepared_ = 0;
    // Set when the connection was left in a state no borrower may inherit.
    bool unusable_ = false;
    // The size of the largest statement sent, its text and parameters together.
    std::size_t largest_sent_ = 0;
};

// A one-dimensional array in PostgreSQL's text output form ({a,"b c","d\"e"}) as its elements.
// Elements are quoted when they hold special characters or blanks; an unquoted NULL is an SQL
// null and is left out. Throws Error for a text that is no such array.
std::vector<std::string> parse_text_array(std::string_view literal);

// Text forms of common parameter types.
Param param(std::string_view text);
Param param(const char* text);
Param param(int64_t value);
Param param(int value);
Param param(bool value);
// A BYTEA parameter in hex text form ("\x0a1b…").
Param bytea_param(std::string_view bytes);
// A text[] parameter in PostgreSQL's array input form, for a statement that takes many rows
// at once (`unnest($1::text[])`): every element double-quoted with "\" and the double quote
// escaped, so no element can be read as NULL or split; a missing element is SQL NULL.
Param text_array_param(const std::vector<std::optional<std::string>>& elements);
Param text_array_param(const std::vector<std::string>& elements);

class Pool;

// A connection lent by a pool; it goes back (or is dropped when broken) on destruction.
class Lease {
public:
    Lease(std::shared_ptr<struct PoolShared> pool, std::unique_ptr<Connection> conn);
    // `created` is when the connection was opened, so its lifetime survives the loan.
    Lease(std::shared_ptr<struct PoolShared> pool, std::unique_ptr<Connection> conn,
          std::chrono::steady_clock::time_point created);
    ~Lease();
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

    // Closes the connection instead of returning it, for a connection left in a state
    // the next borrower must not inherit (a session lock that could not be released).
    void discard();

private:
    void release();
    std::shared_ptr<struct PoolShared> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_;
};

// A shared pool handle: copies refer to the same pool; it closes when the last handle
// goes. Waiters are served in arrival order.
class Pool {
public:
    // Parses the URL and opens one connection within the acquire time-out; throws Error
    // otherwise. The rest of the minimum is opened beside the caller.
    static Pool open(const std::string& url, const PoolOptions& options);
    // The same without a connection: the first acquire opens the first one. For a URL another
    // pool has just connected with; one that names no database is connected to once, to learn it.
    static Pool open_unconnected(const std::string& url, const PoolOptions& options);

    // Waits at most the acquire time-out; then throws the Error NOT_ANSWERING, with POOL_TIMED_OUT
    // as its cause.
    Lease acquire() const;
    // Lets the maintenance thread open the rest of the minimum (see rest_of_minimum_held).
    void open_rest_of_minimum() const;

    // Connections open now (lent or idle), for tests and diagnostics.
    int size() const;
    int idle() const;
    // Callers waiting in acquire() now, for tests and diagnostics.
    int waiting() const;
    const PoolOptions& options() const;
    // The database name of the URL.
    std::string database() const;
    void close();

private:
    static Pool open(const std::string& url, const PoolOptions& options, bool connect_now);
    std::shared_ptr<struct PoolShared> shared_;
};

// Registers what runs once a pool's connection is opened again after the server was found to have
// ended sessions of the pools (a crash, a restart, a killed backend): what those sessions were
// writing, and what the server had not yet made durable, may be gone, and what is rebuilt from
// elsewhere (the index, from the files) can be caught up. Called on the thread of the borrower that
// reconnected, after the server accepted it again; it must return at once and leave its work to a
// task. One listener; a later registration replaces it.
void on_sessions_lost(std::function<void()> listener);

// Opens the main pool on `url`.
Pool connect(const std::string& url);
// Opens the background pool on `url`.
Pool connect_background(const std::string& url);

// Does, ahead of a process's first connection, what that connection's password exchange would
// otherwise do first on its way: OpenSSL reading its configuration, starting its provider and
// seeding its random generator, for the exchange's nonce and its HMAC-SHA-256 rounds. A start
// calls it while the server comes up; it connects to nothing and cannot fail.
void prepare_client();

// Every row of a result read into a value by `from_row(result, row)`.
template <class F>
auto map_rows(const Result& result, F&& from_row) -> std::vector<decltype(from_row(result, 0))> {
    std::vector<decltype(from_row(result, 0))> values;
    values.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) values.push_back(from_row(result, row));
    return values;
}

// The texts of the first column, one per row: the rows of a query that selects a single column.
inline std::vector<std::string> first_column_texts(const Result& result) {
    return map_rows(result, [](const Result& rows, int row) { return rows.text(row, 0); });
}

// Runs `body(connection)` inside BEGIN … COMMIT, rolling back when it throws.
template <class F>
auto transaction(Connection& conn, F&& body) -> decltype(body(conn)) {
    conn.exec("BEGIN");
    try {
        if constexpr (std::is_void_v<decltype(body(conn))>) {
            body(conn);
            conn.exec("COMMIT");
        } else {
            auto result = body(conn);
            conn.exec("COMMIT");
            return result;
        }
    } catch (...) {
        try {
            conn.exec("ROLLBACK");
        } catch (...) {
            // The body's failure is the one to report; a connection returned to the pool
            // still inside a transaction is rolled back or dropped there.
        }
        throw;
    }
}

}  // namespace pelko::db
