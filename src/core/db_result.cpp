/*
 * Owns one libpq result and turns its text cells into C++ values, and renders C++ values as
 * parameter text in the other direction. Cell reads go through get_view, which checks the row and
 * column and tells NULL from text; the typed readers then parse strictly and throw an Error that
 * names the column and row. A parameter is an optional string, and an empty optional stands for
 * NULL. What text_array_param writes, parse_text_array can read back, except that NULL elements
 * are dropped on the way.
 */
#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "core/db.hpp"
#include "util/hex.hpp"

// Reading a result's rows and writing parameters as the text libpq sends.
namespace pelko::db {

// ---------------------------------------------------------------------------------
// Result

Result::Result(pg_result* result) : result_(result) {}

Result::~Result() {
    if (result_ != nullptr) PQclear(result_);
}

// Leaving null behind keeps a single owner for the pointer, so PQclear runs once for it.
Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
    // Without this test a self-assignment would clear the result and then keep the dangling
    // pointer.
    if (this != &other) {
        if (result_ != nullptr) PQclear(result_);
        result_ = std::exchange(other.result_, nullptr);
    }
    return *this;
}

// Turns "2024-05-01 10:20:30+00" into "2024-05-01T10:20:30Z". Index 10 is the place right after a
// ten-character date. Any other offset stays as it is, and text too short for a step passes
// through it unchanged.
std::string rfc3339_of_timestamp(std::string_view text) {
    std::string out(text);
    if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
    if (out.size() >= 3 && out.compare(out.size() - 3, 3, "+00") == 0) out.replace(out.size() - 3, 3, "Z");
    return out;
}

int Result::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

int Result::columns() const { return result_ != nullptr ? PQnfields(result_) : 0; }

int Result::column(std::string_view name) const {
    std::optional<int> index = find_column(name);
    if (!index) throw Error(fmt::format("the result has no column `{}`", name));
    return *index;
}

std::optional<int> Result::find_column(std::string_view name) const {
    // PQfnumber folds an unquoted name to lower case; the quotes make it look for "userId" and not
    // "userid".
    const std::string quoted = "\"" + std::string(name) + "\"";
    const int index = result_ != nullptr ? PQfnumber(result_, quoted.c_str()) : -1;
    if (index < 0) return std::nullopt;
    return index;
}

std::optional<std::string_view> Result::get_view(int row, int column) const {
    // A null result counts 0 rows and so throws here. Past this check the result is non-null and
    // the column valid, which the callers rely on when they pass both to PQfname for their
    // messages.
    if (row < 0 || row >= rows() || column < 0 || column >= columns()) {
        throw Error(fmt::format("no value at row {}, column {} (the result has {} rows of {} columns)", row,
                                column, rows(), columns()));
    }
    if (PQgetisnull(result_, row, column) != 0) return std::nullopt;
    // The view points into memory the result owns, so it must not outlive the result or a move
    // assignment onto it. Callers that need the text longer use get or text, which copy.
    return std::string_view(PQgetvalue(result_, row, column),
                            static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::string_view Result::text_view(int row, int column) const {
    auto value = get_view(row, column);
    if (!value) throw Error(fmt::format("column \"{}\" of row {} is NULL", PQfname(result_, column), row));
    return *value;
}

std::optional<std::string> Result::get(int row, int column) const {
    auto value = get_view(row, column);
    if (!value) return std::nullopt;
    return std::string(*value);
}

std::string Result::text(int row, int column) const { return std::string(text_view(row, column)); }

int64_t Result::int64(int row, int column) const {
    auto value = text(row, column);
    int64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character it cannot use: "12ab" gives 12 with no error, and
    // only the end check refuses it. An empty cell or a number beyond 64 bits sets the error
    // instead.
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

std::vector<std::string> Result::text_array(int row, int column) const {
    auto value = text(row, column);
    try {
        return parse_text_array(value);
    } catch (const Error&) {
        throw Error(fmt::format("column \"{}\" of row {} is not a text array: \"{}\"",
                                PQfname(result_, column), row, value));
    }
}

std::string Result::bytes(int row, int column) const {
    auto value = text(row, column);
    size_t length = 0;
    unsigned char* decoded = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value.c_str()), &length);
    if (decoded == nullptr) {
        throw Error(
            fmt::format("column \"{}\" of row {} is not a BYTEA value", PQfname(result_, column), row));
    }
    // Decoded bytes may include zeros, so the length libpq reported decides the size. The buffer
    // belongs to libpq and goes back through PQfreemem once copied.
    std::string bytes(reinterpret_cast<const char*>(decoded), length);
    PQfreemem(decoded);
    return bytes;
}

int64_t Result::affected() const {
    if (result_ == nullptr) return 0;
    const char* count = PQcmdTuples(result_);
    int64_t number = 0;
    // PQcmdTuples gives an empty string for a command without a row count; from_chars then leaves
    // the number at 0.
    std::from_chars(count, count + std::strlen(count), number);
    return number;
}

std::vector<std::string> parse_text_array(std::string_view literal) {
    const auto malformed = [&] { return Error(fmt::format("not a text array: \"{}\"", literal)); };
    std::size_t i = 0;
    // Bounds other than the default ones come first: "[0:1]={a,b}".
    if (literal.starts_with('[')) {
        // In "[0:1]={a,b}" the "=" is at index 5, so reading goes on at 6, the opening brace.
        i = literal.find('=');
        if (i == std::string_view::npos) throw malformed();
        ++i;
    }
    if (i >= literal.size() || literal[i] != '{' || !literal.ends_with('}')) throw malformed();
    ++i;
    // Index of the closing brace, the bound for every element. For "{}" it equals i at once and
    // the list is empty.
    const std::size_t end = literal.size() - 1;
    std::vector<std::string> elements;
    if (i == end) return elements;
    while (true) {
        std::string element;
        bool quoted = false;
        if (i < end && literal[i] == '"') {
            quoted = true;
            ++i;
            while (i < end && literal[i] != '"') {
                // The backslash is skipped and the character after it taken literally, so an
                // escaped quote does not end the element.
                if (literal[i] == '\\' && i + 1 < end) ++i;
                element += literal[i++];
            }
            // The closing brace was reached with the quote still open.
            if (i == end) throw malformed();
            ++i;
        } else {
            while (i < end && literal[i] != ',') {
                // A nested array or a stray quote: no one-dimensional array of texts.
                if (literal[i] == '{' || literal[i] == '}' || literal[i] == '"') throw malformed();
                element += literal[i++];
            }
            // An empty text has to be written as "", so nothing between commas is an error. This
            // also refuses a trailing comma, as in "{a,}".
            if (element.empty()) throw malformed();
        }
        // Unquoted NULL is the null element and is left out, while a quoted "NULL" is ordinary
        // text. {a,NULL,b} thus gives two elements, and positions may differ from those in the
        // database.
        if (quoted || element != "NULL") elements.push_back(std::move(element));
        if (i == end) return elements;
        if (literal[i] != ',') throw malformed();
        ++i;
    }
}

// ---------------------------------------------------------------------------------
// Parameters

Param param(std::string_view text) { return std::string(text); }

Param param(const char* text) {
    // A std::string cannot be built from a null pointer; here null becomes the SQL NULL.
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

Param param(int64_t value) { return std::to_string(value); }

Param param(int value) { return std::to_string(value); }

Param param(bool value) { return std::string(value ? "true" : "false"); }

// PostgreSQL's hex form of BYTEA: the bytes "AB" become \x4142.
Param bytea_param(std::string_view bytes) { return "\\x" + hex::encode(bytes); }

namespace {

void append_array_element(std::string& literal, const std::string* element) {
    // The callers start the literal with "{", so a length of 1 means that no element has been
    // written yet.
    if (literal.size() > 1) literal += ',';
    if (element == nullptr) {
        literal += "NULL";
        return;
    }
    literal += '"';
    // The runs between the characters that need a backslash are copied whole: most elements hold
    // none, and the arrays of a rebuild's batches carry every document's text.
    const std::string& text = *element;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '"' && text[at] != '\\') continue;
        literal.append(text, from, at - from);
        literal += '\\';
        // The next run starts at the escaped character itself, so it is copied after its
        // backslash: a"b is written as a, a backslash, then "b.
        from = at;
    }
    literal.append(text, from, std::string::npos);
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

}  // namespace pelko::db
