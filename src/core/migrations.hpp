#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

// The ordered schema migrations compiled into the program, their bookkeeping table
// "_schema_migrations" and the run that applies the missing ones.
namespace pelko::migrations {

// One file of migrations/ as embedded at build time.
struct SourceFile {
    std::string_view name;  // "0001_init.sql"
    std::string_view sql;
    // The SHA-384 of sql (48 bytes) where the build computed it; empty, it is computed here.
    std::string_view checksum = {};
};
// Generated from migrations/*.sql, in file-name order.
const std::vector<SourceFile>& embedded_sources();

struct Migration {
    int64_t version;
    std::string description;  // the words after the version, underscores as spaces
    std::string sql;
    std::array<unsigned char, 48> checksum;  // SHA-384 of sql
};

// Builds a set from source files ("NNNN_words.sql"); throws Error on a bad name,
// a repeated version or a gap.
std::vector<Migration> from_sources(const std::vector<SourceFile>& files);
// The program's own set.
const std::vector<Migration>& embedded();
// The highest version of a set; 0 for an empty one.
int64_t highest(const std::vector<Migration>& set);
// What tells the set (up to `stop_at`) from any other: a digest of each migration's version and
// checksum, as 64 hexadecimal digits.
std::string fingerprint(const std::vector<Migration>& set, std::optional<int64_t> stop_at = std::nullopt);

// The advisory-lock key of a database: CRC-32 (IEEE) of its name times 1026731422.
int64_t lock_key(std::string_view database_name);

// The schema that the first `version` migrations of a set leave, as one script that lays it on an
// empty database at once: made by scripts/generate-schema-baseline from the migrations themselves.
// Creating the tables, keys and indexes once each costs the server about a third less than the
// migrations that built and rebuilt them step by step.
struct Baseline {
    int64_t version;
    // fingerprint(set, version) of the set it was made from.
    std::string_view fingerprint;
    std::string_view sql;
};
// The baseline of the program's own set.
const Baseline& schema_baseline();
// Whether `baseline` was made from `set`'s own first migrations, and a run up to `stop_at` would
// apply every one of them.
bool lays(const Baseline& baseline, const std::vector<Migration>& set, std::optional<int64_t> stop_at);

// Applies every migration of `set` that the database has not seen, in version order,
// each in its own transaction, under the advisory lock; with `stop_at`, none above
// that version. Throws Error naming the fault: a partly applied migration, an applied
// version the set lacks, a changed checksum, failing SQL. With `baseline`, a database that
// has no migration applied yet takes the baseline in place of the migrations it covers, where
// lays() says it may, in one transaction with their rows; those above it follow one by one.
void run(const db::Pool& pool, const std::vector<Migration>& set,
         std::optional<int64_t> stop_at = std::nullopt, const Baseline* baseline = nullptr);

// Whether a run of `set` (up to `stop_at`) would find nothing to apply and nothing to
// report: every migration applied with its checksum, no partial row, no version the set
// lacks. One read without the lock, as a concurrent run only ever adds finished rows; a
// database without the bookkeeping table is not up to date.
bool up_to_date(const db::Pool& pool, const std::vector<Migration>& set,
                std::optional<int64_t> stop_at = std::nullopt);

// The highest applied version, nullopt when the bookkeeping table is missing
// (0 when it is empty).
std::optional<int64_t> applied_version(const db::Pool& pool);

// For a database the program reaches but never migrates itself: throws Error when its schema is
// not the set's, naming the database and the fault, "the database \"x\" at host:port has no
// schema", or "the schema of the database \"x\" at host:port is 12 migrations behind this program
// (at 106 of 118)" (or ahead of it, made by a newer program). Without its tables the program
// would start and then fail every command on a missing relation.
void require_schema(const db::Pool& pool, const std::vector<Migration>& set);

}  // namespace pelko::migrations
