#include "core/record_row.hpp"

#include <libpq-fe.h>

namespace pelko::record::detail {
namespace {

// The built-in types' object ids (pg_type.oid), fixed by the server.
constexpr Oid BOOL = 16;
constexpr Oid NAME = 19;
constexpr Oid INT8 = 20;
constexpr Oid INT2 = 21;
constexpr Oid INT4 = 23;
constexpr Oid TEXT = 25;
constexpr Oid JSON = 114;
constexpr Oid TEXT_ARRAY = 1009;
constexpr Oid BPCHAR = 1042;
constexpr Oid VARCHAR = 1043;
constexpr Oid TIMESTAMP = 1114;
constexpr Oid TIMESTAMPTZ = 1184;
constexpr Oid UUID = 2950;
constexpr Oid JSONB = 3802;

std::string type_name(Oid type) {
    switch (type) {
        case BOOL:
            return "bool";
        case NAME:
            return "name";
        case INT8:
            return "int8";
        case INT2:
            return "int2";
        case INT4:
            return "int4";
        case TEXT:
            return "text";
        case JSON:
            return "json";
        case TEXT_ARRAY:
            return "text[]";
        case BPCHAR:
            return "bpchar";
        case VARCHAR:
            return "varchar";
        case TIMESTAMP:
            return "timestamp";
        case TIMESTAMPTZ:
            return "timestamptz";
        case UUID:
            return "uuid";
        case JSONB:
            return "jsonb";
        default:
            return "type " + std::to_string(type);
    }
}

bool fits(ColumnKind kind, Oid type) {
    switch (kind) {
        case ColumnKind::Bigint:
            return type == INT8;
        case ColumnKind::Integer:
            return type == INT4;
        case ColumnKind::SmallInt:
            return type == INT2;
        case ColumnKind::Boolean:
            return type == BOOL;
        case ColumnKind::Text:
            return type == TEXT || type == VARCHAR || type == BPCHAR || type == NAME || type == UUID;
        case ColumnKind::Time:
            return type == TIMESTAMPTZ || type == TIMESTAMP;
        case ColumnKind::Json:
            return type == JSON || type == JSONB;
        case ColumnKind::TextArray:
            return type == TEXT_ARRAY;
    }
    return false;
}

std::string_view expected_name(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Bigint:
            return "int8";
        case ColumnKind::Integer:
            return "int4";
        case ColumnKind::SmallInt:
            return "int2";
        case ColumnKind::Boolean:
            return "bool";
        case ColumnKind::Text:
            return "text";
        case ColumnKind::Time:
            return "timestamptz";
        case ColumnKind::Json:
            return "jsonb";
        case ColumnKind::TextArray:
            return "text[]";
    }
    return "";
}

}  // namespace

void check_column_type(const db::Result& result, int column, std::string_view name, ColumnKind kind) {
    const Oid type = PQftype(result.raw(), column);
    if (!fits(kind, type))
        throw Error(
            fmt::format("column \"{}\" is {}, expected {}", name, type_name(type), expected_name(kind)));
}

}  // namespace pelko::record::detail
