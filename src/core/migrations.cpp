#include "core/migrations.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace pelko::migrations {

namespace {

std::array<unsigned char, 48> sha384(std::string_view text) {
    std::array<unsigned char, 48> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1 ||
        length != digest.size()) {
        throw Error("could not compute the SHA-384 checksum of a migration");
    }
    return digest;
}

std::string_view checksum_bytes(const std::array<unsigned char, 48>& checksum) {
    return {reinterpret_cast<const char*>(checksum.data()), checksum.size()};
}

// "0001_init.sql" -> version 1, description "init".
Migration parse_source(const SourceFile& file) {
    auto bad_name = [&] {
        return Error(
            fmt::format("invalid migration file name \"{}\": expected digits, an underscore, a "
                        "description and \".sql\" (\"0001_init.sql\")",
                        file.name));
    };
    std::string_view name = file.name;
    if (!name.ends_with(".sql")) throw bad_name();
    name.remove_suffix(4);
    auto underscore = name.find('_');
    if (underscore == 0 || underscore == std::string_view::npos || underscore + 1 == name.size()) {
        throw bad_name();
    }
    auto digits = name.substr(0, underscore);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw bad_name();
    }
    Migration migration;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), migration.version);
    if (error != std::errc() || end != digits.data() + digits.size()) throw bad_name();
    migration.description = std::string(name.substr(underscore + 1));
    std::replace(migration.description.begin(), migration.description.end(), '_', ' ');
    migration.sql = std::string(file.sql);
    // The embedded set's checksums come from the build, which spares every start hashing the
    // whole schema's text while its database server is starting beside it.
    if (file.checksum.size() == migration.checksum.size()) {
        std::copy(file.checksum.begin(), file.checksum.end(), migration.checksum.begin());
    } else {
        migration.checksum = sha384(file.sql);
    }
    return migration;
}

constexpr const char* CREATE_TABLE_SQL = R"sql(
CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
)
)sql";

constexpr const char* PARTIAL_SQL = R"sql(
SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1
)sql";

constexpr const char* APPLIED_SQL = R"sql(
SELECT version, checksum FROM _schema_migrations ORDER BY version
)sql";

constexpr const char* INSERT_SQL = R"sql(
INSERT INTO _schema_migrations (version, description, success, checksum, execution_time)
VALUES ($1, $2, TRUE, $3, -1)
)sql";

constexpr const char* EXECUTION_TIME_SQL = R"sql(
UPDATE _schema_migrations SET execution_time = $1 WHERE version = $2
)sql";

void apply(db::Connection& conn, const Migration& migration) {
    auto start = std::chrono::steady_clock::now();
    try {
        db::transaction(conn, [&](db::Connection& tx) {
            tx.exec_script(migration.sql);
            tx.exec(INSERT_SQL, {db::param(migration.version), db::param(migration.description),
                                 db::bytea_param(checksum_bytes(migration.checksum))});
        });
    } catch (const Error& e) {
        throw Error(fmt::format("while executing migration {}: {}", migration.version, e.message()));
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    conn.exec(EXECUTION_TIME_SQL,
              {db::param(static_cast<int64_t>(elapsed.count())), db::param(migration.version)});
}

std::string literal(db::Connection& conn, std::string_view text) {
    char* escaped = PQescapeLiteral(conn.raw(), text.data(), text.size());
    if (escaped == nullptr) throw Error("could not quote a migration's bookkeeping value");
    std::string quoted(escaped);
    PQfreemem(escaped);
    return quoted;
}

std::string hex(std::string_view bytes) { return "\\x" + hex::encode(bytes); }

// The start of the statement that records migrations, and one migration's row of it.
constexpr std::string_view RECORD_INSERT =
    "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) VALUES ";

std::string record_values(db::Connection& conn, const Migration& migration, int64_t execution_time) {
    return fmt::format("({}, {}, TRUE, {}::bytea, {})", migration.version,
                       literal(conn, migration.description),
                       literal(conn, hex(checksum_bytes(migration.checksum))), execution_time);
}

// Ends the transaction a failed script left open and aborted; one that stopped the message before
// it ran leaves none. A rollback that fails leaves the error of what failed first to be reported.
void roll_back_failed(db::Connection& conn) {
    if (PQtransactionStatus(conn.raw()) != PQTRANS_INERROR) return;
    try {
        conn.exec("ROLLBACK");
    } catch (const Error&) {
        // The caller's error, or the next statement on the connection, says what failed.
    }
}

// The pending migrations as one message to the server, each still in a transaction of
// its own and in the same steps as apply(): its SQL and its row (execution time -1)
// committed together, then the time stored. The time runs from the transaction's
// start, which is the row's installed_on. The server stops at the first failing
// statement, so what is committed is always a run of whole migrations.
std::string batch_text(db::Connection& conn, const std::vector<const Migration*>& pending) {
    std::string text;
    // A migration's commit need not wait for the disk: a crash can take back only the last ones
    // applied, each with its own row, and the next start applies them again; the first commit that
    // waits for the disk after the run brings every one of them there.
    for (const Migration* migration : pending) {
        text += "BEGIN;\nSET LOCAL synchronous_commit = off;\n";
        text += migration->sql;
        // A script may end in a line comment or without its last semicolon.
        text += "\n;\n";
        text += RECORD_INSERT;
        text += record_values(conn, *migration, -1);
        text += ";\nCOMMIT;\n";
        // A transaction of its own: a statement left outside one would join the next
        // migration's transaction and go with it when that one fails.
        text += fmt::format(
            "BEGIN;\nSET LOCAL synchronous_commit = off;\nUPDATE _schema_migrations SET execution_time = "
            "(EXTRACT(EPOCH FROM clock_timestamp() - installed_on) * 1000000000)::BIGINT WHERE version = "
            "{};\n"
            "COMMIT;\n",
            migration->version);
    }
    return text;
}

// Applies the pending migrations in one round trip; when anything fails, the rest (the
// failing one included) goes one by one, so that every migration before the failing one
// is applied and the error names the failing one, whatever stopped the batch (the
// server reads the whole message before it runs any of it, so one bad script stops
// the batch before its first statement).
void apply_pending(db::Connection& conn, const std::vector<const Migration*>& pending) {
    if (pending.empty()) return;
    try {
        conn.exec_script(batch_text(conn, pending));
        return;
    } catch (const Error&) {
        // The applied set is read again below on the same connection: a rollback that failed
        // shows there as the statement that fails.
        roll_back_failed(conn);
    }
    std::map<int64_t, std::string> applied;
    auto rows = conn.exec(APPLIED_SQL);
    for (int row = 0; row < rows.rows(); ++row) applied.emplace(rows.int64(row, 0), rows.bytes(row, 1));
    for (const Migration* migration : pending) {
        if (!applied.contains(migration->version)) apply(conn, *migration);
    }
}

// The baseline and the rows of the migrations it covers, committed together, so a database has
// either all of them or none; installed_on is the transaction's start, as each migration's is, and
// execution_time 0, as none of them ran on its own. The rows go first: the baseline's settings
// (pg_dump's, an empty search_path among them) hold to the end of the transaction.
void lay_baseline(db::Connection& conn, const Baseline& baseline,
                  const std::vector<const Migration*>& ordered) {
    std::string text = "BEGIN;\nSET LOCAL synchronous_commit = off;\n";
    text += RECORD_INSERT;
    bool first = true;
    for (const Migration* migration : ordered) {
        if (migration->version > baseline.version) break;
        if (!first) text += ", ";
        text += record_values(conn, *migration, 0);
        first = false;
    }
    text += ";\n";
    text += baseline.sql;
    text += "\n;\nCOMMIT;\n";
    try {
        conn.exec_script(text);
    } catch (const Error& e) {
        roll_back_failed(conn);
        throw Error(fmt::format("while laying the schema of migrations 1 to {} at once: {}", baseline.version,
                                e.message()));
    }
}

void run_locked(db::Connection& conn, const std::vector<Migration>& set, std::optional<int64_t> stop_at,
                const Baseline* baseline) {
    conn.exec(CREATE_TABLE_SQL);

    auto partial = conn.exec(PARTIAL_SQL);
    if (partial.rows() > 0) {
        throw Error(
            fmt::format("migration {} is partially applied; fix and remove row from `_schema_migrations` "
                        "table",
                        partial.int64(0, 0)));
    }

    std::vector<const Migration*> ordered;
    for (const auto& migration : set) ordered.push_back(&migration);
    std::sort(ordered.begin(), ordered.end(),
              [](const Migration* a, const Migration* b) { return a->version < b->version; });

    std::map<int64_t, std::string> applied;
    auto rows = conn.exec(APPLIED_SQL);
    for (int row = 0; row < rows.rows(); ++row) applied.emplace(rows.int64(row, 0), rows.bytes(row, 1));
    for (const auto& [version, checksum] : applied) {
        bool known = std::any_of(ordered.begin(), ordered.end(),
                                 [&](const Migration* migration) { return migration->version == version; });
        if (!known) {
            throw Error(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations", version));
        }
    }

    if (baseline && applied.empty() && lays(*baseline, set, stop_at)) {
        lay_baseline(conn, *baseline, ordered);
        for (const Migration* migration : ordered)
            if (migration->version <= baseline->version)
                applied.emplace(migration->version, checksum_bytes(migration->checksum));
    }

    std::vector<const Migration*> pending;
    for (const Migration* migration : ordered) {
        auto found = applied.find(migration->version);
        if (found != applied.end()) {
            // An edited script is reported even above `stop_at`: the database no longer
            // matches the program either way.
            if (found->second != checksum_bytes(migration->checksum)) {
                // The migrations below it are applied before the run fails, as they
                // would be one by one.
                apply_pending(conn, pending);
                throw Error(fmt::format("migration {} was previously applied but has been modified",
                                        migration->version));
            }
            continue;
        }
        if (stop_at && migration->version > *stop_at) continue;
        pending.push_back(migration);
    }
    apply_pending(conn, pending);
}

}  // namespace

std::vector<Migration> from_sources(const std::vector<SourceFile>& files) {
    std::vector<Migration> set;
    std::map<int64_t, std::string_view> names;
    set.reserve(files.size());
    for (const auto& file : files) {
        auto migration = parse_source(file);
        auto [existing, inserted] = names.emplace(migration.version, file.name);
        if (!inserted) {
            throw Error(fmt::format("migration version {} is used by both \"{}\" and \"{}\"",
                                    migration.version, existing->second, file.name));
        }
        set.push_back(std::move(migration));
    }
    std::sort(set.begin(), set.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
    int64_t expected = 1;
    for (const auto& migration : set) {
        if (migration.version != expected) {
            throw Error(
                fmt::format("migration versions must run from 1 without gaps: expected version {}, found "
                            "\"{}\"",
                            expected, names.at(migration.version)));
        }
        expected += 1;
    }
    return set;
}

const std::vector<Migration>& embedded() {
    static const std::vector<Migration> set = from_sources(embedded_sources());
    return set;
}

int64_t highest(const std::vector<Migration>& set) {
    int64_t version = 0;
    for (const auto& migration : set) version = std::max(version, migration.version);
    return version;
}

std::string fingerprint(const std::vector<Migration>& set, std::optional<int64_t> stop_at) {
    sha256::Hasher hasher;
    for (const auto& migration : set) {
        if (stop_at && migration.version > *stop_at) continue;
        hasher.update(fmt::format("{}:", migration.version));
        hasher.update(checksum_bytes(migration.checksum));
    }
    return hasher.hex_digest();
}

int64_t lock_key(std::string_view database_name) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(database_name.data()),
                static_cast<uInt>(database_name.size()));
    return static_cast<int64_t>(static_cast<uint32_t>(crc)) * 1026731422;
}

bool lays(const Baseline& baseline, const std::vector<Migration>& set, std::optional<int64_t> stop_at) {
    // A set's versions run from 1 without gaps, so the fingerprint up to the baseline's version
    // is of exactly the migrations it was made from.
    return baseline.version > 0 && highest(set) >= baseline.version &&
           (!stop_at || *stop_at >= baseline.version) &&
           fingerprint(set, baseline.version) == baseline.fingerprint;
}

void run(const db::Pool& pool, const std::vector<Migration>& set, std::optional<int64_t> stop_at,
         const Baseline* baseline) {
    auto lease = pool.acquire();
    auto& conn = *lease;
    // The lock below lives with this session: a session the server ended is not replaced under it.
    conn.keep_to_session();
    auto key = lock_key(conn.exec("SELECT current_database()").text(0, 0));
    conn.exec("SELECT pg_advisory_lock($1)", {db::param(key)});
    // The lock belongs to the session, so a connection that cannot release it must not
    // go back to the pool, or every later run would wait on it forever; closing the
    // connection releases it.
    auto unlock = [&] {
        try {
            conn.exec("SELECT pg_advisory_unlock($1)", {db::param(key)});
        } catch (const std::exception&) {
            lease.discard();
        }
    };
    try {
        run_locked(conn, set, stop_at, baseline);
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

bool up_to_date(const db::Pool& pool, const std::vector<Migration>& set, std::optional<int64_t> stop_at) {
    auto lease = pool.acquire();
    std::map<int64_t, std::pair<std::string, bool>> applied;
    try {
        auto rows = lease->exec("SELECT version, checksum, success FROM _schema_migrations");
        for (int row = 0; row < rows.rows(); ++row)
            applied.emplace(rows.int64(row, 0), std::pair(rows.bytes(row, 1), rows.boolean(row, 2)));
    } catch (const Error&) {
        return false;
    }
    std::map<int64_t, const Migration*> by_version;
    for (const auto& migration : set) by_version.emplace(migration.version, &migration);
    for (const auto& [version, row] : applied) {
        auto known = by_version.find(version);
        if (!row.second || known == by_version.end() || row.first != checksum_bytes(known->second->checksum))
            return false;
    }
    return std::all_of(set.begin(), set.end(), [&](const Migration& migration) {
        return (stop_at && migration.version > *stop_at) || applied.contains(migration.version);
    });
}

std::optional<int64_t> applied_version(const db::Pool& pool) {
    auto lease = pool.acquire();
    auto exists = lease->exec("SELECT to_regclass('_schema_migrations') IS NOT NULL");
    if (!exists.boolean(0, 0)) return std::nullopt;
    auto highest_applied = lease->exec(R"sql(
SELECT COALESCE(MAX(version), 0) FROM _schema_migrations WHERE success
)sql");
    return highest_applied.int64(0, 0);
}

void require_schema(const db::Pool& pool, const std::vector<Migration>& set) {
    auto lease = pool.acquire();
    const char* host = PQhost(lease->raw());
    const char* port = PQport(lease->raw());
    const std::string database = fmt::format("the database \"{}\" at {}:{}", PQdb(lease->raw()),
                                             host != nullptr ? host : "", port != nullptr ? port : "");
    std::set<int64_t> applied;
    if (lease->exec("SELECT to_regclass('_schema_migrations') IS NOT NULL").boolean(0, 0)) {
        auto rows = lease->exec("SELECT version FROM _schema_migrations WHERE success");
        for (int row = 0; row < rows.rows(); ++row) applied.insert(rows.int64(row, 0));
    }
    if (applied.empty()) throw Error(database + " has no schema");
    int64_t behind = 0;
    for (const auto& migration : set) behind += applied.contains(migration.version) ? 0 : 1;
    const auto ahead =
        static_cast<int64_t>(std::count_if(applied.begin(), applied.end(), [&](int64_t version) {
            return std::none_of(set.begin(), set.end(),
                                [&](const Migration& migration) { return migration.version == version; });
        }));
    const auto count = [](int64_t migrations) {
        return fmt::format("{} migration{}", migrations, migrations == 1 ? "" : "s");
    };
    const std::string standing = fmt::format("(at {} of {})", *applied.rbegin(), highest(set));
    // A newer program's migrations come first: this program knows neither their tables nor what
    // they changed of its own, whatever of its set is missing besides.
    if (ahead > 0) {
        throw Error(
            fmt::format("the schema of {} is {} ahead of this program {}: a newer version of the "
                        "program migrated it",
                        database, count(ahead), standing));
    }
    if (behind > 0) {
        throw Error(
            fmt::format("the schema of {} is {} behind this program {}", database, count(behind), standing));
    }
}

}  // namespace pelko::migrations
