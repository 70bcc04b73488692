/*
 * Compares the tables of a migrated Postgres database with a text fixture, and checks what a full
 * migration run records and seeds. read_catalog turns catalog rows into lines spelled the way the
 * fixture spells them, read_expected loads the fixture into the same Schema shape, and
 * describe_differences sets the two side by side and returns a text report, empty when they agree.
 * The comparison is by exact text, so the normalising helpers and the fixture must change
 * together. A last test alters migrated databases on purpose and looks for the matching line in
 * that report.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/migrations.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace schema_test {

// Both the highest version and the number of embedded migrations, which the first test requires to
// be equal, so a new migration needs this raised by one.
constexpr int64_t LAST_VERSION = 120;

// One table as the catalog test compares it: its columns in table order, and every line (columns,
// keys, checks, indexes) as a set.
struct Table {
    // Kept apart from lines because a set sorts its entries and so can't show that two columns
    // changed places.
    std::vector<std::string> column_names;
    std::set<std::string> lines;
};
using Schema = std::map<std::string, Table>;

// Lower-cases everything outside single-quoted literals and drops identifier quotes, so that the
// server's "IS NOT NULL" and "\"position\"" read as the fixture writes them.
std::string lower_outside_literals(const std::string& text) {
    std::string out;
    bool in_literal = false;
    for (char c : text) {
        // A doubled quote inside a literal flips the flag twice, so 'it''S' is still copied
        // unchanged up to its real end.
        if (c == '\'') in_literal = !in_literal;
        if (in_literal) {
            out.push_back(c);
        } else if (c != '"') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// "'x'::text" -> "'x'": the column or the comparison already says the type.
std::string strip_literal_casts(const std::string& text) {
    // The inner group takes '' as part of the literal, so a match doesn't end at an escaped quote.
    // The optional [] turns "'{}'::text[]" into "'{}'".
    static const std::regex cast(R"(('(?:[^']|'')*')::[a-z_]+(\[\])?)");
    return std::regex_replace(text, cast, "$1");
}

// Removes parentheses that enclose the whole expression, as often as they do.
std::string strip_outer_parentheses(std::string text) {
    while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
        int depth = 0;
        bool encloses_all = true;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '(') ++depth;
            // Depth back at zero before the last character means that the first parenthesis closes
            // early: "(a) or (b)" reaches zero at index 2 and is left alone, while "((a) or (b))"
            // loses its outer pair and stops on the second pass.
            if (text[i] == ')' && --depth == 0 && i + 1 != text.size()) {
                encloses_all = false;
                break;
            }
        }
        if (!encloses_all) break;
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// A check or index predicate in the fixture's form: "kind = ANY (ARRAY['a'::text, 'b'::text])"
// becomes "kind in ('a', 'b')".
std::string normalise_expression(const std::string& text) {
    static const std::regex any_array(R"(= ANY \(ARRAY\[(.*?)\]\))");
    // The array pattern is written in the server's capitals, so it has to run before the
    // lower-casing on the next line. Casts go first, so the captured list is already "'a', 'b'".
    auto out = std::regex_replace(strip_literal_casts(text), any_array, "in ($1)");
    return strip_outer_parentheses(lower_outside_literals(out));
}

std::string render_type(const std::string& data_type, const std::string& udt_name) {
    if (data_type == "timestamp with time zone") return "timestamptz";
    // Postgres names an array type after its element with a leading underscore: "_text" gives
    // "text[]". The element keeps its internal name, so an integer array reads "int4[]", not
    // "integer[]".
    if (data_type == "ARRAY") return udt_name.substr(1) + "[]";
    if (data_type == "USER-DEFINED") return udt_name;
    return data_type;
}

// read_catalog reads the results of this and the next two queries by column number, so the select
// lists and those numbers must change together. The join leaves out views, and ordinal_position
// gives Table::column_names its order.
constexpr const char* COLUMNS_SQL = R"sql(
select c.table_name, c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default
from information_schema.columns c
join information_schema.tables t on t.table_schema = c.table_schema and t.table_name = c.table_name
where c.table_schema = 'public' and t.table_type = 'BASE TABLE'
order by c.table_name, c.ordinal_position
)sql";

constexpr const char* CONSTRAINTS_SQL = R"sql(
select cl.relname, con.conname, con.contype, pg_get_constraintdef(con.oid)
from pg_constraint con
join pg_class cl on cl.oid = con.conrelid
join pg_namespace ns on ns.oid = cl.relnamespace
where ns.nspname = 'public'
order by cl.relname, con.conname
)sql";

// The indexes behind primary keys and unique constraints are already the constraint lines.
constexpr const char* INDEXES_SQL = R"sql(
select i.tablename, i.indexname, i.indexdef
from pg_indexes i
where i.schemaname = 'public'
  and not exists (
      select 1
      from pg_constraint con
      join pg_class ic on ic.oid = con.conindid
      where ic.relname = i.indexname and con.contype in ('p', 'u'))
order by i.tablename, i.indexname
)sql";

Schema read_catalog(db::Connection& conn) {
    Schema schema;
    auto columns = conn.exec(COLUMNS_SQL);
    for (int row = 0; row < columns.rows(); ++row) {
        auto& table = schema[columns.text(row, 0)];
        auto name = columns.text(row, 1);
        auto line =
            fmt::format("column {} {}", name, render_type(columns.text(row, 2), columns.text(row, 3)));
        if (columns.text(row, 4) == "NO") line += " not null";
        if (auto fallback = columns.get(row, 5)) {
            line += " default " + lower_outside_literals(strip_literal_casts(*fallback));
        }
        table.column_names.push_back(name);
        table.lines.insert(line);
    }

    auto constraints = conn.exec(CONSTRAINTS_SQL);
    for (int row = 0; row < constraints.rows(); ++row) {
        auto& table = schema[constraints.text(row, 0)];
        auto definition = constraints.text(row, 3);
        // Only check constraints get their name into the line. Keys and foreign keys are compared
        // by definition alone, so renaming one of them makes no difference to the report.
        if (constraints.text(row, 2) == "c") {
            static const std::string prefix = "CHECK ";
            table.lines.insert(fmt::format("check {}: {}", constraints.text(row, 1),
                                           normalise_expression(definition.substr(prefix.size()))));
        } else {
            auto line = lower_outside_literals(definition);
            // The word boundary keeps a name that merely ends in "public" intact; "references
            // public.users(id)" becomes "references users(id)".
            static const std::regex schema_prefix(R"(\bpublic\.)");
            table.lines.insert(std::regex_replace(line, schema_prefix, ""));
        }
    }

    // The groups are uniqueness, name, method, columns and predicate. The column list may hold no
    // parentheses, so an index on an expression such as lower(name) doesn't match. "CREATE UNIQUE
    // INDEX home_projects_general_uq ON public.home_projects USING btree (workspace_id) WHERE
    // (name = 'general'::text)" ends up as "unique index home_projects_general_uq (workspace_id)
    // where name = 'general'".
    static const std::regex index_definition(
        R"(^CREATE (UNIQUE )?INDEX (\S+) ON (?:public\.)?\S+ USING (\S+) \(([^()]*)\)(?: WHERE (.*))?$)");
    auto indexes = conn.exec(INDEXES_SQL);
    for (int row = 0; row < indexes.rows(); ++row) {
        auto definition = indexes.text(row, 2);
        std::smatch match;
        auto& table = schema[indexes.text(row, 0)];
        if (!std::regex_match(definition, match, index_definition)) {
            // Kept as a line instead of thrown, so the comparison reports it under its table and
            // the remaining indexes are still read.
            table.lines.insert("unreadable index definition: " + definition);
            continue;
        }
        auto line = fmt::format("{}index {}", match[1].matched ? "unique " : "", match[2].str());
        if (match[3] != "btree") line += " using " + match[3].str();
        line += " (" + lower_outside_literals(match[4]) + ")";
        if (match[5].matched) line += " where " + normalise_expression(match[5]);
        table.lines.insert(line);
    }
    return schema;
}

std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

Schema read_expected(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    Schema schema;
    Table* table = nullptr;
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        auto line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("table ")) {
            table = &schema[line.substr(6)];
            continue;
        }
        if (!table) throw std::runtime_error(fmt::format("{}:{}: a line outside any table", path, number));
        if (line.starts_with("column ")) {
            // For "column id uuid" the second space is at 9, so the length is 2 and the name is
            // "id". Without a second space the length runs past the end and substr takes the rest.
            auto name = line.substr(7, line.find(' ', 7) - 7);
            table->column_names.push_back(name);
        }
        // Stored without normalising: the fixture must already use lower-case keywords, single
        // spaces and the type names that render_type gives.
        table->lines.insert(line);
    }
    return schema;
}

// The name of a check ("check NAME: …") or an index ("[unique ]index NAME …"), with the position of
// the name in the line.
std::optional<std::pair<size_t, std::string>> object_name(const std::string& line) {
    // The name ends at a space or colon. Column, key and foreign key lines don't match, so the
    // wildcard step leaves them as they are.
    static const std::regex named(R"(^(check |(?:unique )?index )([^ :]+))");
    std::smatch match;
    if (!std::regex_search(line, match, named)) return std::nullopt;
    return std::make_pair(static_cast<size_t>(match.position(2)), match[2].str());
}

// Names that the fixture does not give (it writes "*") are replaced by "*" in the catalog's lines,
// so only the names the schema promises are compared.
void apply_wildcards(const Table& expected, Table& actual) {
    std::set<std::string> given;
    for (const auto& line : expected.lines) {
        if (auto name = object_name(line)) given.insert(name->second);
    }
    std::set<std::string> lines;
    for (auto line : actual.lines) {
        // In the rename case below, mcp_servers_type_chk is not among the given names, so its line
        // becomes "check *: type in (...)" and is reported as unexpected, while the fixture's
        // named line is reported as missing.
        if (auto name = object_name(line); name && !given.contains(name->second)) {
            line.replace(name->first, name->second.size(), "*");
        }
        lines.insert(line);
    }
    actual.lines = std::move(lines);
}

// Takes the actual schema by value because apply_wildcards rewrites its lines; the caller's copy
// keeps the real names.
std::string describe_differences(const Schema& expected, Schema actual) {
    std::ostringstream out;
    std::set<std::string> names;
    for (const auto& [name, table] : expected) names.insert(name);
    for (const auto& [name, table] : actual) names.insert(name);
    for (const auto& name : names) {
        auto want = expected.find(name);
        auto have = actual.find(name);
        if (have == actual.end()) {
            out << "missing table " << name << "\n";
            continue;
        }
        if (want == expected.end()) {
            out << "unexpected table " << name << "\n";
            continue;
        }
        apply_wildcards(want->second, have->second);
        for (const auto& line : want->second.lines) {
            if (!have->second.lines.contains(line)) out << name << ": missing   " << line << "\n";
        }
        for (const auto& line : have->second.lines) {
            if (!want->second.lines.contains(line)) out << name << ": unexpected " << line << "\n";
        }
        // The line sets can agree while the order differs, for example after a column is dropped
        // and added back. A missing or extra column is reported here too, beside its own line.
        if (want->second.column_names != have->second.column_names) {
            out << name << ": columns in the order "
                << fmt::format("{}", fmt::join(have->second.column_names, ", ")) << "; expected "
                << fmt::format("{}", fmt::join(want->second.column_names, ", ")) << "\n";
        }
    }
    return out.str();
}

TEST(SchemaMigrations, FreshDatabaseMigratesToTheLastVersionInOneRun) {
    auto pool = db::connect(test::empty_database_url("fresh"));
    migrations::run(pool, migrations::embedded());

    EXPECT_EQ(migrations::applied_version(pool), LAST_VERSION);
    auto rows = pool.acquire()->exec(R"sql(
select version, description, success, execution_time >= 0
from _schema_migrations
order by version
)sql");
    // ASSERT rather than EXPECT: the loop indexes sources by row, so the counts must agree before
    // it starts.
    ASSERT_EQ(rows.rows(), LAST_VERSION);
    const auto& sources = migrations::embedded_sources();
    ASSERT_EQ(sources.size(), static_cast<size_t>(LAST_VERSION));
    for (int row = 0; row < rows.rows(); ++row) {
        SCOPED_TRACE(sources[row].name);
        EXPECT_EQ(rows.int64(row, 0), row + 1);
        // "0042_mcp_servers.sql" is recorded as "mcp servers".
        std::string description(sources[row].name.substr(5, sources[row].name.size() - 5 - 4));
        std::replace(description.begin(), description.end(), '_', ' ');
        EXPECT_EQ(rows.text(row, 1), description);
        EXPECT_TRUE(rows.boolean(row, 2));
        EXPECT_TRUE(rows.boolean(row, 3));
    }
}

// No migration is run here, so the test depends on fresh_database_url handing over a database that
// is already migrated.
TEST(SchemaMigrations, SeedRowsExistAfterAFreshRun) {
    auto pool = db::connect(test::fresh_database_url("seeds"));
    auto lease = pool.acquire();
    auto defaults = lease->exec("select singleton, driver, model, mode from agent_defaults");
    ASSERT_EQ(defaults.rows(), 1);
    EXPECT_TRUE(defaults.boolean(0, 0));
    EXPECT_FALSE(defaults.get(0, 1) || defaults.get(0, 2) || defaults.get(0, 3));
    // The single-row cursor of the first direct-message cache went with its table.
    EXPECT_EQ(lease->exec("select count(*) from dm_sync").int64(0, 0), 0);
}

TEST(SchemaMigrations, CatalogMatchesTheExpectedSchema) {
    auto expected = read_expected(PELKO_SOURCE_DIR "/tests/schema/expected_schema.txt");
    // Adding or dropping a table means changing both its block in the fixture and this count.
    ASSERT_EQ(expected.size(), 75u) << "the fixture should describe every table of the final schema";

    auto pool = db::connect(test::fresh_database_url("catalog"));
    auto lease = pool.acquire();
    auto actual = read_catalog(*lease);

    EXPECT_EQ(describe_differences(expected, actual), "");
}

// The comparison itself must notice a changed schema, or a passing catalog test proves nothing.
TEST(SchemaMigrations, CatalogComparisonReportsEachKindOfDrift) {
    auto expected = read_expected(PELKO_SOURCE_DIR "/tests/schema/expected_schema.txt");
    struct Case {
        const char* change;
        const char* reported;
    };
    // The padding after "missing" must match describe_differences exactly. The tree_order case
    // serves the order check: Postgres puts a re-added column at the end of the table, so archived
    // and fav_position move there.
    const Case cases[] = {
        {"alter table users alter column name set not null", "users: unexpected column name text not null"},
        {"alter table files alter column local_only set default true",
         "files: missing   column local_only boolean not null default false"},
        {"alter table links alter column prop_key type varchar",
         "links: unexpected column prop_key character varying"},
        {"alter table mcp_servers rename constraint mcp_servers_type_check to mcp_servers_type_chk",
         "mcp_servers: unexpected check *: type in ('local_stdio', 'remote_http')"},
        {"drop index home_projects_general_uq",
         "home_projects: missing   unique index home_projects_general_uq (workspace_id) where name = "
         "'general'"},
        {"alter table home_sections add column extra int", "home_sections: unexpected column extra integer"},
        {"alter table project_contexts drop constraint project_contexts_kind_check; alter table "
         "project_contexts "
         "add constraint project_contexts_kind_check check (kind in ('doc', 'folder'))",
         "project_contexts: unexpected check project_contexts_kind_check: kind in ('doc', 'folder')"},
        {"alter table tree_order drop column archived; alter table tree_order add column archived boolean "
         "not "
         "null default false; alter table tree_order drop column fav_position; alter table tree_order add "
         "column "
         "fav_position integer",
         "tree_order: columns in the order project_id, item_key, position, section_id, bookmarked, "
         "full_width, "
         "archived, fav_position"},
        {"create table stray (id int)", "unexpected table stray"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        auto pool = db::connect(test::fresh_database_url("drift"));
        auto lease = pool.acquire();
        lease->exec_script(c.change);
        auto report = describe_differences(expected, read_catalog(*lease));
        EXPECT_NE(report.find(c.reported), std::string::npos) << report;
    }
}

}  // namespace schema_test
}  // namespace pelko
