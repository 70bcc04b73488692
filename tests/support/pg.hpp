#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/embedded_db.hpp"

// One PostgreSQL cluster per test process, started on first use through the
// program's own embedded_db, with a template database migrated by the real runner;
// each suite takes a fresh database made from that template.
namespace pelko::test {

// The process-wide cluster (started on first call; stopped at process exit).
embedded_db::EmbeddedDb& cluster();

// URL of a new database copied from the migrated template. `name` makes the database
// name readable in failures; every call gives a new database.
std::string fresh_database_url(std::string_view name);

// URL of a new, empty database (no migrations applied), for tests of the runner.
std::string empty_database_url(std::string_view name);

// The database name inside a URL given by the two functions above.
std::string database_name(const std::string& url);

// The value a connection was opened with for a libpq keyword ("sslmode", ...); empty when none.
std::string connection_setting(pg_conn* connection, const char* keyword);

// A new private folder (mode 0700) with a short path, removed at process exit.
std::filesystem::path temp_dir(std::string_view name);

}  // namespace pelko::test
