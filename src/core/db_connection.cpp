/*
 * Sends SQL over one PostgreSQL session and turns libpq's answers into results or thrown errors.
 * exec(), exec_planned(), copy_from() and exec_script() first call revive_if_lost(), which may
 * swap a dead session for a new one while no transaction is open. exec() then picks the route: by
 * name for a text already in prepared_, through the pipeline for a new one, unprepared otherwise.
 * exec() by name and exec_planned() also repeat a statement once if the connection dies before the
 * answer. outside_transaction_ carries the last known transaction state across a loss, when libpq
 * can no longer tell it.
 */
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/db.hpp"
#include "core/db_internal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

// One libpq connection: statements run prepared under a name of their own, with their
// parameters as text.
namespace pelko::db {

namespace internal {

// Both pointers may be null. The primary message comes without the detail and hint lines; a result
// lacking that field falls back to its full message.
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

// A field the result lacks becomes an empty string, so a failure without any result has an empty
// SQLSTATE and violates() answers false for it.
StatementError statement_error(const PGresult* result, PGconn* conn) {
    const auto field = [result](int code) {
        const char* value = result != nullptr ? PQresultErrorField(result, code) : nullptr;
        return std::string(value != nullptr ? value : "");
    };
    return StatementError(error_text(result, conn), field(PG_DIAG_SQLSTATE), field(PG_DIAG_CONSTRAINT_NAME));
}

std::string checked_text(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) throw Error("SQL text contains a NUL byte");
    return std::string(sql);
}

// Takes raw over, so a caller must not clear it afterwards. A null raw counts as a fatal error,
// and a copy status is refused as well.
Result checked_result(PGresult* raw, PGconn* conn) {
    Result result(raw);
    auto status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        throw statement_error(raw, conn);
    }
    return result;
}

// The pointers lead into the strings of params, which must stay alive and unchanged until libpq
// has sent them. An absent value becomes a null pointer, which is SQL NULL, while an empty string
// stays an empty text.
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
            // The server's own code for a NUL in a text, so the refusal reads like its own.
            throw StatementError(fmt::format("query parameter ${} contains a NUL byte", i + 1),
                                 std::string(CHARACTER_NOT_IN_REPERTOIRE), "", Error::Origin::Program);
        }
        values.push_back(value->c_str());
    }
    return values;
}

bool succeeded(const PGresult* result) {
    auto status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// The code 0A000 covers many unsupported features, so the message must match too; 26000 alone is
// enough, as it says that the named statement does not exist.
bool stale_prepared(const PGresult* result) {
    if (result == nullptr) return false;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr) return false;
    if (std::strcmp(state, "26000") == 0) return true;
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return std::strcmp(state, "0A000") == 0 && primary != nullptr &&
           std::strcmp(primary, "cached plan must not change result type") == 0;
}

}  // namespace internal

using namespace internal;

// Matches on the class, the first two characters: "23505" for a unique key and "23503" for a
// foreign key both pass, and the exact constraint name then decides.
bool violates(const std::exception& failure, std::string_view constraint) {
    const auto* statement = dynamic_cast<const StatementError*>(&failure);
    return statement != nullptr && statement->sqlstate().starts_with(INTEGRITY_CONSTRAINT_VIOLATION) &&
           statement->constraint() == constraint;
}

namespace {

// libpq keeps ownership of the result, so it is not cleared here. The nonlocalized severity is
// compared because the ordinary one follows the server's language.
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

}  // namespace

// ---------------------------------------------------------------------------------
// Connection

Connection::Connection(pg_conn* conn) : conn_(conn), generation_(internal::server_generation()) {
    // Without our receiver libpq prints every NOTICE ("relation already exists,
    // skipping") straight to standard error.
    if (conn_ != nullptr) PQsetNoticeReceiver(conn_, notice_receiver, nullptr);
}

Connection::~Connection() {
    if (conn_ != nullptr) PQfinish(conn_);
}

// Returns with the session untouched if it is inside a transaction, or idle and still usable. For
// a connection already marked bad, libpq reports an unknown transaction state, so the value
// remembered from earlier decides whether reopening is allowed.
void Connection::revive_if_lost() {
    if (!reopen_ || conn_ == nullptr) return;
    // A server found dead since this session opened: its killed backend may not have closed the
    // socket yet, and a statement sent there would be lost with it.
    const bool server_gone = generation_ != internal::server_generation();
    if (PQstatus(conn_) == CONNECTION_OK) {
        outside_transaction_ = PQtransactionStatus(conn_) == PQTRANS_IDLE;
        if (!outside_transaction_ || (!server_gone && usable_after_idle())) return;
    }
    // Lost before this statement was sent; a session lost in a transaction stays lost, so the rest
    // of that transaction fails instead of running on its own.
    if (!outside_transaction_ || (PQstatus(conn_) == CONNECTION_OK && !server_gone)) return;
    reopen_after_loss();
}

// The loss is noted before reopening, since the listener runs on the next connection opened. If
// reopen_ throws, the old handle and its state are still in place. After the swap, fresh owns the
// dead handle and closes it on leaving.
void Connection::reopen_after_loss() {
    note_session_lost();
    std::unique_ptr<Connection> fresh = reopen_();
    std::swap(conn_, fresh->conn_);
    generation_ = fresh->generation_;
    // Prepared names exist only within the session that made them, so none may be used on the new
    // one.
    prepared_.clear();
    unusable_ = false;
    largest_sent_ = 0;
    outside_transaction_ = true;
}

// The caller must read was_outside before sending, because a bad connection no longer reports
// idle. resending_ stops a second loss from causing yet another repeat.
bool Connection::lost_before_answer(bool was_outside) const {
    return reopen_ && !resending_ && was_outside && conn_ != nullptr && PQstatus(conn_) == CONNECTION_BAD;
}

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    revive_if_lost();
    const bool was_outside = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    auto text = checked_text(sql);
    note_sent(text, params);
    auto prepared = params.empty() ? prepared_.end() : prepared_.find(text);
    if (prepared == prepared_.end()) {
        // With 512 texts stored, a 513th distinct one runs unprepared, while the stored ones still
        // run by name.
        if (params.empty() || prepared_.size() >= PREPARED_LIMIT) return exec_planned(text, params);
        // Preparing and running go out together, so the first run costs no extra round trip.
        return std::move(exec_pipeline({Statement{std::move(text), params}}).front());
    }
    auto values = param_values(params);
    // The null lengths and formats mean that each parameter is a NUL-terminated text, and the
    // final 0 asks for text results.
    PGresult* raw = PQexecPrepared(conn_, prepared->second.c_str(), static_cast<int>(values.size()),
                                   values.data(), nullptr, nullptr, 0);
    if (!succeeded(raw) && lost_before_answer(was_outside)) {
        PQclear(raw);
        reopen_after_loss();
        // The flag stays set until the nested call returns or throws, so a loss during the repeat
        // is reported as an error.
        const Resend resend(resending_);
        return exec(text, params);
    }
    if (!succeeded(raw) && stale_prepared(raw)) {
        // Forgotten inside a transaction too, so that a later run of the same text does not meet
        // the stale name again.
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

// Leaves the parameter types to the server and stores nothing in prepared_. It handles a lost
// answer itself, so exec() can return its result directly.
Result Connection::exec_planned(std::string_view sql, const std::vector<Param>& params) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    revive_if_lost();
    const bool was_outside = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    auto text = checked_text(sql);
    note_sent(text, params);
    auto values = param_values(params);
    PGresult* raw = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    if (!succeeded(raw) && lost_before_answer(was_outside)) {
        PQclear(raw);
        reopen_after_loss();
        const Resend resend(resending_);
        return exec_planned(text, params);
    }
    return checked_result(raw, conn_);
}

// Keeps the largest size, not a sum over statements: 40 bytes of SQL with parameters of 10 bytes
// and NULL count as 50, and a later 30 leaves it at 50.
void Connection::note_sent(std::string_view sql, const std::vector<Param>& params) {
    std::size_t size = sql.size();
    for (const Param& param : params) size += param ? param->size() : 0;
    largest_sent_ = std::max(largest_sent_, size);
}

void Connection::forget_prepared(const std::string& sql) {
    // The server may still hold the statement under its old name; a new name is taken the next
    // time, so the two never meet.
    prepared_.erase(sql);
}

// next() fills piece and returns true for as long as there is data; whatever it leaves there when
// returning false is not sent. Pieces need not end at row boundaries.
void Connection::copy_from(std::string_view sql, const std::function<bool(std::string& piece)>& next) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    revive_if_lost();
    const std::string text = checked_text(sql);
    PGresult* started = PQexec(conn_, text.c_str());
    if (started == nullptr || PQresultStatus(started) != PGRES_COPY_IN) {
        // A failed start throws here. A statement that succeeds without opening a copy, such as a
        // plain SELECT, reaches the next line.
        checked_result(started, conn_);
        throw Error("not a copy from stdin: " + text);
    }
    PQclear(started);
    std::exception_ptr failure;
    std::string sending_failed;
    try {
        std::string piece;
        while (next(piece)) {
            if (!piece.empty() && PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size())) != 1) {
                sending_failed = error_text(nullptr, conn_);
                break;
            }
            largest_sent_ = std::max(largest_sent_, piece.size());
            piece.clear();
        }
    } catch (...) {
        // Held back rather than passed on at once, because the session is still in copy mode and
        // would refuse other statements until the copy is ended.
        failure = std::current_exception();
    }
    // The server's answer ends the copy, whatever ended the sending.
    PQputCopyEnd(conn_, failure || !sending_failed.empty() ? "the copy was given up" : nullptr);
    // libpq needs results read until null before it accepts another command. The first one tells
    // how the copy went; later ones are freed.
    PGresult* answer = nullptr;
    while (PGresult* raw = PQgetResult(conn_)) {
        if (answer == nullptr) {
            answer = raw;
        } else {
            PQclear(raw);
        }
    }
    outside_transaction_ = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    if (failure || !sending_failed.empty()) {
        PQclear(answer);
        // The callback's own exception wins over the server's report of the cancelled copy, which
        // merely echoes it.
        if (failure) std::rethrow_exception(failure);
        throw Error(sending_failed);
    }
    // Rows may be refused as late as this, after all pieces were accepted for sending, so a
    // constraint violation surfaces here.
    checked_result(answer, conn_);
}

void Connection::exec_script(std::string_view sql) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    revive_if_lost();
    auto text = checked_text(sql);
    note_sent(text, {});
    // PQexec takes several statements separated by semicolons, which the parameter calls do not;
    // it stops at the first failure and returns the last result.
    checked_result(PQexec(conn_, text.c_str()), conn_);
}

// An empty query makes a full round trip without running anything, and its answer has a status of
// its own. PQclear accepts null.
bool Connection::ping() {
    if (broken()) return false;
    PGresult* raw = PQexec(conn_, "");
    bool answered = raw != nullptr && PQresultStatus(raw) == PGRES_EMPTY_QUERY;
    PQclear(raw);
    return answered;
}

// Looks at the socket without waiting, which spares a round trip before each statement. An idle
// session normally has nothing to read, so readable data means a closed connection or an unasked
// message, and ping() tells which.
bool Connection::usable_after_idle() {
    if (broken()) return false;
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&socket, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return true;
    return ping();
}

// PQstatus repeats what libpq last noticed without touching the network, so false here does not
// prove that the server still answers.
bool Connection::broken() const { return conn_ == nullptr || unusable_ || PQstatus(conn_) != CONNECTION_OK; }

}  // namespace pelko::db
