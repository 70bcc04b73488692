#include "core/db.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "util/log.hpp"
#include "util/text.hpp"

namespace pelko::db {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* POOL_CLOSED = "attempted to acquire a connection on a closed pool";
constexpr const char* REDACTED = "********";
// How soon the maintenance thread tries again after it could not reopen a connection
// to keep the minimum, so a server that is down is not hammered.
constexpr auto REOPEN_RETRY = std::chrono::seconds(1);

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Best effort: an escape that is not valid stays as it stands, which is how libpq
// quotes it back in its error text.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The password written in a URL, raw and decoded, from its user-info part and from a
// "password" query parameter. libpq quotes parts of a malformed URL back in its error
// text, so every one of these must be blanked out of any message we pass on.
std::vector<std::string> url_secrets(std::string_view url) {
    std::vector<std::string> secrets;
    auto add = [&](std::string_view raw) {
        if (raw.empty()) return;
        secrets.emplace_back(raw);
        auto decoded = percent_decode(raw);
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
            if (eq != std::string_view::npos && percent_decode(pair.substr(0, eq)) == "password") {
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

ParsedUrl parse_url(const std::string& url) {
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

void notice_receiver(void*, const PGresult* result) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    std::string message = primary != nullptr ? primary : text::trimmed(PQresultErrorMessage(result));
    if (severity != nullptr && std::strcmp(severity, "WARNING") == 0) {
        log::warn(log::PG_CLIENT, "{}", message);
    } else {
        log::debug(log::PG_CLIENT, "{}", message);
    }
}

std::string error_text(const PGresult* result, PGconn* conn) {
    if (result != nullptr) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        if (primary != nullptr && *primary != '\0') return primary;
        auto message = text::trimmed(PQresultErrorMessage(result));
        if (!message.empty()) return message;
    }
    if (conn != nullptr) {
        auto message = text::trimmed(PQerrorMessage(conn));
        if (!message.empty()) return message;
    }
    return "the database server gave no answer";
}

std::string checked_text(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) throw Error("SQL text contains a NUL byte");
    return std::string(sql);
}

Result checked_result(PGresult* raw, PGconn* conn) {
    Result result(raw);
    auto status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        throw Error(error_text(raw, conn));
    }
    return result;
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
// Result

Result::Result(pg_result* result) : result_(result) {}

Result::~Result() {
    if (result_ != nullptr) PQclear(result_);
}

Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        if (result_ != nullptr) PQclear(result_);
        result_ = std::exchange(other.result_, nullptr);
    }
    return *this;
}

int Result::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

int Result::columns() const { return result_ != nullptr ? PQnfields(result_) : 0; }

int Result::column(std::string_view name) const {
    const std::string quoted = "\"" + std::string(name) + "\"";
    const int index = result_ != nullptr ? PQfnumber(result_, quoted.c_str()) : -1;
    if (index < 0) throw Error(fmt::format("the result has no column `{}`", name));
    return index;
}

std::optional<std::string> Result::get(int row, int column) const {
    if (row < 0 || row >= rows() || column < 0 || column >= columns()) {
        throw Error(fmt::format("no value at row {}, column {} (the result has {} rows of {} columns)", row,
                                column, rows(), columns()));
    }
    if (PQgetisnull(result_, row, column) != 0) return std::nullopt;
    return std::string(PQgetvalue(result_, row, column), PQgetlength(result_, row, column));
}

std::string Result::text(int row, int column) const {
    auto value = get(row, column);
    if (!value) throw Error(fmt::format("column \"{}\" of row {} is NULL", PQfname(result_, column), row));
    return *value;
}

int64_t Result::int64(int row, int column) const {
    auto value = text(row, column);
    int64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size()) {
        throw Error(fmt::format("column \"{}\" of row {} is not a 64-bit integer: \"{}\"",
                                PQfname(result_, column), row, value));
    }
    return number;
}

bool Result::boolean(int row, int column) const {
    auto value = text(row, column);
    if (value == "t") return true;
    if (value == "f") return false;
    throw Error(fmt::format("column \"{}\" of row {} is not a boolean: \"{}\"", PQfname(result_, column), row,
                            value));
}

std::string Result::bytes(int row, int column) const {
    auto value = text(row, column);
    size_t length = 0;
    unsigned char* decoded = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value.c_str()), &length);
    if (decoded == nullptr) {
        throw Error(
            fmt::format("column \"{}\" of row {} is not a BYTEA value", PQfname(result_, column), row));
    }
    std::string bytes(reinterpret_cast<const char*>(decoded), length);
    PQfreemem(decoded);
    return bytes;
}

int64_t Result::affected() const {
    if (result_ == nullptr) return 0;
    const char* count = PQcmdTuples(result_);
    int64_t number = 0;
    std::from_chars(count, count + std::strlen(count), number);
    return number;
}

// ---------------------------------------------------------------------------------
// Connection

Connection::Connection(pg_conn* conn) : conn_(conn) {
    // Without our receiver libpq prints every NOTICE ("relation already exists,
    // skipping") straight to standard error.
    if (conn_ != nullptr) PQsetNoticeReceiver(conn_, notice_receiver, nullptr);
}

Connection::~Connection() {
    if (conn_ != nullptr) PQfinish(conn_);
}

namespace {

// A connection keeps at most this many prepared statements; the SQL of the index and the
// other subsystems is a few hundred literals at most, so a longer run of distinct texts is
// served unprepared rather than holding server memory without bound.
constexpr std::size_t PREPARED_LIMIT = 512;

std::vector<const char*> param_values(const std::vector<Param>& params) {
    if (params.size() > 65535) throw Error("a statement takes at most 65535 parameters");
    std::vector<const char*> values;
    values.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& value = params[i];
        if (!value) {
            values.push_back(nullptr);
            continue;
        }
        // A text parameter ends at its first NUL, which would store a silently cut value.
        if (value->find('\0') != std::string::npos) {
            throw Error(fmt::format("query parameter ${} contains a NUL byte", i + 1));
        }
        values.push_back(value->c_str());
    }
    return values;
}

bool succeeded(const PGresult* result) {
    auto status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// Whether a prepared statement failed only because the server no longer holds it as it was
// prepared: a table it reads changed its columns, or the statement was deallocated.
bool stale_prepared(const PGresult* result) {
    if (result == nullptr) return false;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr) return false;
    if (std::strcmp(state, "26000") == 0) return true;
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return std::strcmp(state, "0A000") == 0 && primary != nullptr &&
           std::strcmp(primary, "cached plan must not change result type") == 0;
}

}  // namespace

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    auto text = checked_text(sql);
    auto values = param_values(params);
    auto prepared = params.empty() ? prepared_.end() : prepared_.find(text);
    if (prepared == prepared_.end()) {
        if (params.empty() || prepared_.size() >= PREPARED_LIMIT) {
            PGresult* raw = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                         values.data(), nullptr, nullptr, 0);
            return checked_result(raw, conn_);
        }
        // Preparing and running go out together, so the first run costs no extra round trip.
        return std::move(exec_pipeline({Statement{std::move(text), params}}).front());
    }
    PGresult* raw = PQexecPrepared(conn_, prepared->second.c_str(), static_cast<int>(values.size()),
                                   values.data(), nullptr, nullptr, 0);
    if (!succeeded(raw) && stale_prepared(raw)) {
        forget_prepared(text);
        // Outside a transaction nothing was done and nothing is aborted, so the statement is
        // simply prepared again; inside one the failure stands, as any other would.
        if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
            PQclear(raw);
            return exec(text, params);
        }
    }
    return checked_result(raw, conn_);
}

void Connection::forget_prepared(const std::string& sql) {
    // The server may still hold the statement under its old name; a new name is taken the next
    // time, so the two never meet.
    prepared_.erase(sql);
}

std::vector<Result> Connection::exec_pipeline(const std::vector<Statement>& statements) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    if (statements.empty()) return {};
    return run_pipeline(statements);
}

std::vector<Result> Connection::run_pipeline(const std::vector<Statement>& statements) {
    struct Planned {
        std::string text;
        std::vector<const char*> values;
        // The prepared statement's name; empty to run it unprepared.
        std::string name;
        bool prepare = false;
        // Indexes of its commands in the order sent.
        std::size_t prepare_command = 0;
        std::size_t run_command = 0;
    };
    std::vector<Planned> plan;
    plan.reserve(statements.size());
    for (const Statement& statement : statements) {
        Planned planned;
        planned.text = checked_text(statement.sql);
        planned.values = param_values(statement.params);
        if (!statement.params.empty()) {
            auto found = prepared_.find(planned.text);
            if (found != prepared_.end()) {
                planned.name = found->second;
            } else if (prepared_.size() < PREPARED_LIMIT) {
                planned.name = fmt::format("pelko_{}", next_prepared_++);
                planned.prepare = true;
                prepared_.emplace(planned.text, planned.name);
            }
        }
        plan.push_back(std::move(planned));
    }
    // A statement is held as prepared only once the server said so.
    auto forget_unconfirmed = [&] {
        for (const Planned& planned : plan)
            if (planned.prepare) prepared_.erase(planned.text);
    };

    if (PQenterPipelineMode(conn_) != 1) {
        forget_unconfirmed();
        throw Error(error_text(nullptr, conn_));
    }
    std::size_t commands = 0;
    bool sent = true;
    for (Planned& planned : plan) {
        if (planned.prepare) {
            planned.prepare_command = commands++;
            sent = PQsendPrepare(conn_, planned.name.c_str(), planned.text.c_str(), 0, nullptr) == 1;
            if (!sent) break;
        }
        planned.run_command = commands++;
        const int count = static_cast<int>(planned.values.size());
        sent = planned.name.empty() ? PQsendQueryParams(conn_, planned.text.c_str(), count, nullptr,
                                                        planned.values.data(), nullptr, nullptr, 0) == 1
                                    : PQsendQueryPrepared(conn_, planned.name.c_str(), count,
                                                          planned.values.data(), nullptr, nullptr, 0) == 1;
        if (!sent) break;
    }
    if (sent) sent = PQpipelineSync(conn_) == 1;
    if (!sent) {
        // Nothing can be read back in order now; the connection goes when it is returned.
        std::string message = error_text(nullptr, conn_);
        forget_unconfirmed();
        unusable_ = true;
        throw Error(message);
    }

    // Each command answers with its result followed by a null, then the sync answers once.
    std::vector<Result> answers;
    answers.reserve(commands);
    bool synced = false;
    PGresult* pending = nullptr;
    bool ended = false;
    while (!synced) {
        PGresult* raw = PQgetResult(conn_);
        if (raw == nullptr) {
            // Two ends in a row mean libpq has nothing more to give, whatever was expected.
            if (ended || answers.size() >= commands || PQstatus(conn_) != CONNECTION_OK) break;
            answers.emplace_back(pending);
            pending = nullptr;
            ended = true;
            continue;
        }
        ended = false;
        if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
            PQclear(raw);
            synced = true;
            continue;
        }
        if (pending == nullptr) {
            pending = raw;
        } else {
            PQclear(raw);
        }
    }
    if (pending != nullptr) answers.emplace_back(pending);
    if (!synced || PQexitPipelineMode(conn_) != 1) unusable_ = true;
    while (answers.size() < commands) answers.emplace_back(nullptr);

    std::vector<Result> results;
    results.reserve(plan.size());
    std::optional<std::string> failure;
    for (Planned& planned : plan) {
        if (planned.prepare && !succeeded(answers[planned.prepare_command].raw())) {
            prepared_.erase(planned.text);
            if (!failure) failure = error_text(answers[planned.prepare_command].raw(), conn_);
        }
        Result& answer = answers[planned.run_command];
        if (!succeeded(answer.raw())) {
            if (!planned.name.empty() && stale_prepared(answer.raw())) forget_prepared(planned.text);
            // A statement the server skipped after an earlier failure carries no message of
            // its own; the earlier one is the cause.
            if (!failure) failure = error_text(answer.raw(), conn_);
        }
        results.push_back(std::move(answer));
    }
    if (!synced && !failure) failure = error_text(nullptr, conn_);
    if (failure) throw Error(*failure);
    return results;
}

void Connection::exec_script(std::string_view sql) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    auto text = checked_text(sql);
    checked_result(PQexec(conn_, text.c_str()), conn_);
}

bool Connection::ping() {
    if (broken()) return false;
    PGresult* raw = PQexec(conn_, "");
    bool answered = raw != nullptr && PQresultStatus(raw) == PGRES_EMPTY_QUERY;
    PQclear(raw);
    return answered;
}

bool Connection::broken() const { return conn_ == nullptr || unusable_ || PQstatus(conn_) != CONNECTION_OK; }

// ---------------------------------------------------------------------------------
// Parameters

Param param(std::string_view text) { return std::string(text); }

Param param(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

Param param(int64_t value) { return std::to_string(value); }

Param param(int value) { return std::to_string(value); }

Param param(bool value) { return std::string(value ? "true" : "false"); }

Param bytea_param(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text = "\\x";
    text.reserve(2 + bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

namespace {

void append_array_element(std::string& literal, const std::string* element) {
    if (literal.size() > 1) literal += ',';
    if (element == nullptr) {
        literal += "NULL";
        return;
    }
    literal += '"';
    for (char c : *element) {
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    literal += '"';
}

}  // namespace

Param text_array_param(const std::vector<std::optional<std::string>>& elements) {
    std::string literal = "{";
    for (const auto& element : elements) append_array_element(literal, element ? &*element : nullptr);
    literal += '}';
    return literal;
}

Param text_array_param(const std::vector<std::string>& elements) {
    std::string literal = "{";
    for (const auto& element : elements) append_array_element(literal, &element);
    literal += '}';
    return literal;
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
    std::thread maintenance;

    ~PoolShared();
};

namespace {

std::unique_ptr<Connection> open_connection(const PoolShared& shared, Clock::time_point deadline) {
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
        return Error(redact(text::trimmed(PQerrorMessage(conn.get())), shared.url.secrets));
    };
    if (PQstatus(conn.get()) == CONNECTION_BAD) throw failure();

    // libpq's own connect_timeout counts whole seconds per host; polling ourselves
    // keeps the attempt inside the caller's deadline.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) throw failure();
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0) throw Error(POOL_TIMED_OUT);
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

// Whether a returned connection can serve the next borrower as it stands: a caller
// that left a transaction open (or failed inside one) gets it rolled back here, so
// nobody inherits its half-done work.
bool reusable(Connection& conn) {
    if (conn.broken()) return false;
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
    if (shared.closed) throw Error(POOL_CLOSED);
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
            throw Error(POOL_CLOSED);
        }
        if (my_turn() && !shared.idle.empty()) {
            IdleConnection item = std::move(shared.idle.back());
            shared.idle.pop_back();
            shared.waiters.pop_front();
            shared.changed.notify_all();
            lock.unlock();
            bool usable = Clock::now() - item.created < options.max_lifetime &&
                          (!options.test_before_acquire || item.connection->ping());
            if (usable) return lend(std::move(item.connection), item.created);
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
                conn = open_connection(shared, deadline);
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
                throw Error(POOL_CLOSED);
            }
            lock.unlock();
            return lend(std::move(conn), created);
        }
        if (Clock::now() >= deadline ||
            shared.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A wake-up right at the deadline may still have freed a connection for us.
            if (!shared.closed && my_turn()) continue;
            leave_queue();
            throw Error(POOL_TIMED_OUT);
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
        while (!shared.closed && shared.size < options.min_connections) {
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

Pool Pool::open(const std::string& url, const PoolOptions& options) {
    if (options.max_connections < 1 || options.min_connections < 0 ||
        options.min_connections > options.max_connections) {
        throw Error(fmt::format("invalid pool limits: at most {} and at least {} connections",
                                options.max_connections, options.min_connections));
    }
    auto shared = std::make_shared<PoolShared>();
    shared->options = options;
    shared->url = parse_url(url);

    auto start = Clock::now();
    auto deadline = start + options.acquire_timeout;
    // The minimum is opened side by side: each connection waits mostly on the server's
    // new backend and the password exchange, not on this process.
    std::vector<std::future<std::unique_ptr<Connection>>> opening;
    for (int i = 1; i < options.min_connections; ++i) {
        opening.push_back(std::async(std::launch::async,
                                     [&shared, deadline] { return open_connection(*shared, deadline); }));
    }
    std::vector<std::unique_ptr<Connection>> opened_connections;
    std::exception_ptr failure;
    auto collect = [&](auto&& open) {
        try {
            opened_connections.push_back(open());
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    if (options.min_connections > 0) collect([&] { return open_connection(*shared, deadline); });
    for (auto& future : opening) collect([&] { return future.get(); });
    if (failure) std::rethrow_exception(failure);
    for (auto& conn : opened_connections) {
        auto opened = Clock::now();
        std::lock_guard lock(shared->mutex);
        shared->size += 1;
        shared->idle.push_back(IdleConnection{std::move(conn), opened, opened});
    }
    {
        Lease lease = acquire_from(*shared, start, deadline);
        shared->database = PQdb(lease->raw());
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
