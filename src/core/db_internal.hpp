#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

// What the files of the database client share and nothing else uses.
namespace pelko::db::internal {

// A connection keeps at most this many prepared statements; the SQL of the index and the
// other subsystems is a few hundred literals at most, so a longer run of distinct texts is
// served unprepared rather than holding server memory without bound.
inline constexpr std::size_t PREPARED_LIMIT = 512;

// The SQLSTATEs of the failures that refuse a value.
// A byte sequence the encoding has no character for; the server's refusal of a NUL in a text.
inline constexpr std::string_view CHARACTER_NOT_IN_REPERTOIRE = "22021";
// A character text cannot hold, such as the \u0000 of a JSON text.
inline constexpr std::string_view UNTRANSLATABLE_CHARACTER = "22P05";
// A text longer than its column's type allows.
inline constexpr std::string_view STRING_DATA_RIGHT_TRUNCATION = "22001";
// A limit of the server's own, such as the size of an index row.
inline constexpr std::string_view PROGRAM_LIMIT_EXCEEDED = "54000";
// The class of every violated constraint: a foreign key, a unique key, a check.
inline constexpr std::string_view INTEGRITY_CONSTRAINT_VIOLATION = "23";

// A restart of the embedded server under way, for the pools' sake: while one stands, a connection
// that the server refuses (it is down, or still starting up) is opened again once the restart has
// ended, so that a caller in the moment the server is down waits for it instead of failing. Held
// by the restart for its whole length.
class ServerRestart {
public:
    ServerRestart();
    ~ServerRestart();
    ServerRestart(const ServerRestart&) = delete;
    ServerRestart& operator=(const ServerRestart&) = delete;
};

// How many times the embedded server was found gone under the program: a session opened before the
// count last moved belongs to a server that has since died, even while its socket has not yet told.
uint64_t server_generation();

// Marks a statement's second sending for as long as it lasts, and gives the flag back as it was.
class Resend {
public:
    explicit Resend(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
    ~Resend() { flag_ = before_; }
    Resend(const Resend&) = delete;
    Resend& operator=(const Resend&) = delete;

private:
    bool& flag_;
    bool before_;
};

// Marks that a connection was found whose session the server had ended: the listener of
// on_sessions_lost() runs once a connection is opened after it.
void note_session_lost();

// The server's message for a failed result, else the connection's, else a fixed text.
std::string error_text(const PGresult* result, PGconn* conn);

// The failure of a result (none: the connection's) as a StatementError with the server's message.
StatementError statement_error(const PGresult* result, PGconn* conn);

// The SQL as a C string; throws for a NUL byte, which would cut the statement short.
std::string checked_text(std::string_view sql);

// The result, or an Error with the server's message when it failed.
Result checked_result(PGresult* raw, PGconn* conn);

// The parameters as libpq takes them; throws for more than 65535 and for a NUL byte.
std::vector<const char*> param_values(const std::vector<Param>& params);

bool succeeded(const PGresult* result);

// Whether a prepared statement failed only because the server no longer holds it as it was
// prepared: a table it reads changed its columns, or the statement was deallocated.
bool stale_prepared(const PGresult* result);

}  // namespace pelko::db::internal
