/*
 * Turns a folder name, a page cursor and optional filters into one parameterised select over the
 * cached threads, and turns stored rows and JSON into the objects the front end receives. Filters
 * arrive as JSON, are read through a table of fields and must be normalized before they become SQL
 * clauses. A query builder keeps the SQL text and its bound values in step while the clauses are
 * appended. The cursor written for the last thread of one page is parsed again to start the next,
 * so its writer, its parser and the query's sort order have to agree.
 */
#include "email/email.hpp"

#include <charconv>
#include <limits>

#include "core/record_row.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::email {

namespace {

using json::Json;

// The list query asks for one row more than this, which shows whether another page exists without
// a separate count.
constexpr int PAGE_SIZE = 50;

// Plain SQL with no bound value, so it can be spliced in anywhere without shifting the parameter
// numbers.
const char* const NOT_TRASH = "not ('TRASH' = any(label_ids))";
const char* const NOT_SPAM = "not ('SPAM' = any(label_ids))";

std::vector<std::string> strings(const Json& value) { return json::read<std::vector<std::string>>(value); }

// The position of the name in the list decides the state, so the order of the names and the test
// against 0 must change together.
ReadState read_state(const Json& value) {
    return json::read_variant(value, {"read", "unread"}) == 0 ? ReadState::Read : ReadState::Unread;
}

LocationState location_state(const Json& value) {
    return json::read_variant(value, {"inbox", "archived"}) == 0 ? LocationState::Inbox
                                                                 : LocationState::Archived;
}

// JSON null becomes an empty optional; other values go to the given reader, whose errors pass
// through.
template <class T, class F>
std::optional<T> nullable(const Json& value, F read) {
    if (value.is_null()) return std::nullopt;
    return read(value);
}

// The fifteen keys in field order, and how each is read into the record.
using FieldReader = void (*)(ViewFilters&, const Json&);
struct FieldSpec {
    const char* key;
    FieldReader read;
};
// The order is part of the format: the array form matches values to entries by index, so moving an
// entry changes what stored arrays mean. The number of entries is also the longest array accepted.
const FieldSpec FIELDS[] = {
    {"labelsIn", [](ViewFilters& f, const Json& v) { f.labels_in = strings(v); }},
    {"labelsNot", [](ViewFilters& f, const Json& v) { f.labels_not = strings(v); }},
    {"categoriesIn", [](ViewFilters& f, const Json& v) { f.categories_in = strings(v); }},
    {"categoriesNot", [](ViewFilters& f, const Json& v) { f.categories_not = strings(v); }},
    {"read", [](ViewFilters& f, const Json& v) { f.read = nullable<ReadState>(v, read_state); }},
    {"location",
     [](ViewFilters& f, const Json& v) { f.location = nullable<LocationState>(v, location_state); }},
    {"attachment", [](ViewFilters& f, const Json& v) { f.attachment = json::read<std::optional<bool>>(v); }},
    {"from", [](ViewFilters& f, const Json& v) { f.from = json::read<std::optional<std::string>>(v); }},
    {"recipient",
     [](ViewFilters& f, const Json& v) { f.recipient = json::read<std::optional<std::string>>(v); }},
    {"subject", [](ViewFilters& f, const Json& v) { f.subject = json::read<std::optional<std::string>>(v); }},
    {"labelIds", [](ViewFilters& f, const Json& v) { f.label_ids = strings(v); }},
    {"category",
     [](ViewFilters& f, const Json& v) { f.category = json::read<std::optional<std::string>>(v); }},
    {"unread", [](ViewFilters& f, const Json& v) { f.unread = json::read<bool>(v); }},
    {"hasAttachment", [](ViewFilters& f, const Json& v) { f.has_attachment = json::read<bool>(v); }},
    {"inboxOnly", [](ViewFilters& f, const Json& v) { f.inbox_only = json::read<bool>(v); }},
};

// Rethrows a read error with the key added, since the value readers do not know which field they
// serve. Other exception types pass unchanged.
void read_field(ViewFilters& out, const FieldSpec& field, const Json& value) {
    try {
        field.read(out, value);
    } catch (const json::ReadError& e) {
        throw json::ReadError(e.message() + " for field `" + field.key + "`");
    }
}

// With one value already bound, labels A and B append " and (($2 = any(label_ids)) or ($3 =
// any(label_ids)))". The outer brackets keep the "or" from escaping into the rest of the
// condition. An empty list adds nothing, as " and ()" would not be valid SQL.
void any_of_labels(QueryBuilder& query, const std::vector<std::string>& labels) {
    if (labels.empty()) return;
    query.text(" and (");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) query.text(" or ");
        query.text("(").bind(db::param(labels[i])).text(" = any(label_ids))");
    }
    query.text(")");
}

// One negated clause per label, joined by "and", so carrying a single one of the labels is enough
// to exclude a thread.
void none_of_labels(QueryBuilder& query, const std::vector<std::string>& labels) {
    for (const std::string& label : labels)
        query.text(" and not (").bind(db::param(label)).text(" = any(label_ids))");
}

// Text that is blank after trimming counts as no filter, so an empty search field does not add a
// clause.
std::optional<std::string> pattern_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = unicode::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return like_pattern(trimmed);
}

// The instant as the database reads a timestamptz, over the whole range a cursor may name: the
// shared RFC 3339 writer counts in nanoseconds and so reaches only 292 years either side of 1970,
// and the years before 1 AD are written with " BC".
std::string timestamptz_text(const zoned::Instant& time) {
    constexpr std::int64_t DAY = 86'400'000'000LL;
    // Traced for 0: day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1 and
    // y 1970, written "1970-01-01 00:00:00.000000+00".
    std::int64_t micros = time.time_since_epoch().count();
    // Division truncates toward zero, so a negative remainder needs one day less. For -1
    // microsecond the day is -1 and the time of day 86399999999, the last microsecond of 1969;
    // without the correction the time of day would be negative.
    std::int64_t day = micros / DAY - (micros % DAY < 0 ? 1 : 0);
    std::int64_t of_day = micros - day * DAY;
    // Days since the epoch to the proleptic Gregorian date, by eras of 400 years.
    std::int64_t z = day + 719468;
    // Day 0 of this count is 1 March of year 0. Subtracting 146096 first rounds negative values
    // down: z = -1 falls in era -1, which keeps the day within the era between 0 and 146096.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // The year within the era, 0 to 399. The corrections take out the leap days, so that dividing
    // by 365 does not drift.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0 to February as 11, which puts the leap day at the end of
    // the year and lets one formula fit all month lengths.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the previous March, so they take the next
    // calendar year.
    std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // The calculation has a year 0, which the written form lacks: 0 is printed as 1 BC and -1 as 2
    // BC.
    bool bc = y <= 0;
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06lld+00%s",
                  static_cast<long long>(bc ? 1 - y : y), static_cast<long long>(m),
                  static_cast<long long>(d), static_cast<long long>(of_day / 3'600'000'000LL),
                  static_cast<long long>(of_day / 60'000'000LL % 60),
                  static_cast<long long>(of_day / 1'000'000 % 60), static_cast<long long>(of_day % 1'000'000),
                  bc ? " BC" : "");
    return text;
}

}  // namespace

// Replaces the last six characters with "Z", so it depends on format_utc ending in an offset of
// the length of "+00:00".
std::string utc_text(const zoned::Instant& time) {
    std::string text = zoned::format_utc(time);
    return text.substr(0, text.size() - 6) + "Z";
}

Cursor parse_cursor(std::string_view text) {
    const Error malformed("malformed cursor");
    // Splits at the first bar, so an id that itself holds a bar comes back whole.
    auto bar = text.find('|');
    if (bar == std::string_view::npos) throw malformed;
    std::string_view number = text.substr(0, bar);
    // from_chars does not accept a leading plus, so one is removed here before the number is read.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        // One sign only: from_chars would take the "-" of "+-5" as the number's own.
        if (!number.empty() && number.front() == '-') throw malformed;
    }
    if (number.empty() || number == "-") throw malformed;
    std::int64_t micros = 0;
    auto [end, code] = std::from_chars(number.data(), number.data() + number.size(), micros);
    // The end check refuses trailing characters: "12x|id" would otherwise read as 12. A number too
    // large for 64 bits is reported through the code.
    if (code != std::errc() || end != number.data() + number.size()) throw malformed;
    // The database holds timestamps from 4714-11-24 BC to 294276 AD.
    constexpr std::int64_t EARLIEST = -210'866'803'200'000'000LL;
    constexpr std::int64_t LATEST = 9'222'424'646'400'000'000LL;
    // Both limits are themselves accepted. Checking here gives the cursor error instead of a
    // failed timestamptz cast inside the list query.
    if (micros > LATEST || micros < EARLIEST) throw malformed;
    return Cursor{zoned::Instant(std::chrono::microseconds(micros)), std::string(text.substr(bar + 1))};
}

Folder Folder::parse(std::string_view text) {
    static const std::pair<std::string_view, Kind> SYSTEM[] = {
        {"inbox", Kind::Inbox}, {"starred", Kind::Starred}, {"archived", Kind::Archived},
        {"sent", Kind::Sent},   {"drafts", Kind::Drafts},   {"spam", Kind::Spam},
        {"trash", Kind::Trash},
    };
    // The match is exact and case-sensitive, so "Inbox" is not the inbox and ends in the unknown
    // folder error.
    for (const auto& [name, kind] : SYSTEM) {
        if (text == name) return Folder{kind, ""};
    }
    // The prefix is six characters long, so "label:" with nothing after it falls through to the
    // unknown folder error, while "label:Label_7" gives the value "Label_7".
    if (text.rfind("label:", 0) == 0 && text.size() > 6)
        return Folder{Kind::Label, std::string(text.substr(6))};
    if (text.rfind("view:", 0) == 0) {
        std::string_view rest = text.substr(5);
        auto id = uuid::parse(rest);
        if (!id) throw Error("invalid view id '" + std::string(rest) + "'");
        // Keeps the id as the parser returns it, not the caller's spelling, so the later lookup
        // compares one form.
        return Folder{Kind::View, *id};
    }
    throw Error("unknown folder '" + std::string(text) + "'");
}

// Read by hand: every key may be left out, a shorter sequence reads, and each error names its key.
std::optional<std::string> Folder::backfill_label() const {
    switch (kind) {
        case Kind::Sent:
            return std::string("SENT");
        case Kind::Drafts:
            return std::string("DRAFT");
        case Kind::Spam:
            return std::string("SPAM");
        case Kind::Trash:
            return std::string("TRASH");
        case Kind::Label:
            return value;
        // A kind added to the enumeration without a case above lands here and gets no backfill
        // label.
        default:
            return std::nullopt;
    }
}

ViewFilters ViewFilters::from_json(const nlohmann::json& value) {
    ViewFilters out;
    constexpr std::size_t COUNT = sizeof FIELDS / sizeof FIELDS[0];
    if (value.is_object()) {
        // Walks the known keys, not the object's members: unknown keys are ignored, missing ones
        // keep their defaults, and with several bad fields the first in table order is reported.
        for (const FieldSpec& field : FIELDS) {
            auto member = value.find(field.key);
            if (member != value.end()) read_field(out, field, *member);
        }
        return out;
    }
    if (value.is_array()) {
        // The length is checked before indexing, which would otherwise run past the table. A
        // shorter array fills the leading fields only: one element sets labels_in and leaves the
        // rest at their defaults.
        if (value.size() > COUNT) json::invalid_length(value.size(), "fewer elements in array");
        for (std::size_t i = 0; i < value.size(); ++i) read_field(out, FIELDS[i], value[i]);
        return out;
    }
    json::invalid_type(value, "struct ViewFilters");
}

// Written by hand: the two states are enumerations written as their names, and the keys of the
// older form are read but never written.
nlohmann::ordered_json ViewFilters::to_json() const {
    // Keys appear in the order they are assigned. Values still held in the older fields are not
    // written, so a filter must be normalized first or those conditions are lost.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["labelsIn"] = labels_in;
    out["labelsNot"] = labels_not;
    out["categoriesIn"] = categories_in;
    out["categoriesNot"] = categories_not;
    out["read"] = read ? nlohmann::ordered_json(*read == ReadState::Read ? "read" : "unread")
                       : nlohmann::ordered_json();
    out["location"] = location
                          ? nlohmann::ordered_json(*location == LocationState::Inbox ? "inbox" : "archived")
                          : nlohmann::ordered_json();
    out["attachment"] = json::or_null(attachment);
    out["from"] = json::or_null(from);
    out["recipient"] = json::or_null(recipient);
    out["subject"] = json::or_null(subject);
    return out;
}

// Consumes the filter and returns it by move. The older fields are emptied as they are folded in,
// so a second call changes nothing. Labels ["B"] with older ids ["A"] become ["B", "A"];
// duplicates are kept.
ViewFilters ViewFilters::normalize() && {
    labels_in.insert(labels_in.end(), label_ids.begin(), label_ids.end());
    label_ids.clear();
    if (category) {
        categories_in.push_back(*category);
        category.reset();
    }
    // A current field wins over its older flag: with read set to Read, an older unread flag is
    // dropped. A false flag means no condition, not the opposite one.
    if (unread && !read) read = ReadState::Unread;
    if (has_attachment && !attachment) attachment = true;
    if (inbox_only && !location) location = LocationState::Inbox;
    unread = has_attachment = inbox_only = false;
    return std::move(*this);
}

// The piece enters the statement unescaped, so values that come from a caller or the database
// belong in bind instead.
QueryBuilder& QueryBuilder::text(std::string_view piece) {
    sql += piece;
    return *this;
}

QueryBuilder& QueryBuilder::bind(db::Param value) {
    // Stored before the number is written, because placeholders count from 1: with two values
    // present, the third is added and "$3" appended. Binding the same value twice gives two
    // placeholders.
    params.push_back(std::move(value));
    sql += "$" + std::to_string(params.size());
    return *this;
}

std::string category_label(std::string_view name) {
    static const std::pair<std::string_view, const char*> LABELS[] = {
        {"personal", "CATEGORY_PERSONAL"},     {"social", "CATEGORY_SOCIAL"},
        {"promotions", "CATEGORY_PROMOTIONS"}, {"updates", "CATEGORY_UPDATES"},
        {"forums", "CATEGORY_FORUMS"},
    };
    for (const auto& [category, label] : LABELS) {
        if (name == category) return label;
    }
    throw Error("unknown category '" + std::string(name) + "'");
}

// Escapes the pattern characters with a backslash, the default escape of ILIKE, so they match
// themselves: "50%_a" becomes "%50\%\_a%". Working byte by byte is sound for UTF-8, whose
// multi-byte characters contain no ASCII bytes.
std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "\\%";
        } else if (c == '_') {
            out += "\\_";
        } else {
            out += c;
        }
    }
    return out + "%";
}

// The query must already hold a condition for the leading " and " to follow. The older fields are
// not looked at, so filters have to be normalized beforehand. An unknown category throws after
// label clauses may have been appended, leaving the builder unfit for further use.
void push_filter_clauses(QueryBuilder& query, const ViewFilters& filters) {
    any_of_labels(query, filters.labels_in);
    none_of_labels(query, filters.labels_not);
    std::vector<std::string> categories_in, categories_not;
    for (const std::string& name : filters.categories_in) categories_in.push_back(category_label(name));
    for (const std::string& name : filters.categories_not) categories_not.push_back(category_label(name));
    any_of_labels(query, categories_in);
    none_of_labels(query, categories_not);
    if (filters.read)
        query.text(*filters.read == ReadState::Read ? " and not has_unread" : " and has_unread");
    if (filters.location) {
        query.text(*filters.location == LocationState::Inbox ? " and ('INBOX' = any(label_ids))"
                                                             : " and not ('INBOX' = any(label_ids))");
    }
    if (filters.attachment)
        query.text(*filters.attachment ? " and has_attachments" : " and not has_attachments");
    // Name and address are alternatives, so the pair is bracketed and the pattern bound once for
    // each.
    if (auto pattern = pattern_of(filters.from)) {
        query.text(" and (latest_from->>'email' ilike ").bind(db::param(*pattern));
        query.text(" or latest_from->>'name' ilike ").bind(db::param(*pattern)).text(")");
    }
    if (auto pattern = pattern_of(filters.subject))
        query.text(" and subject ilike ").bind(db::param(*pattern));
    // Matches when some message of the thread has a fitting To, Cc or Bcc address. Each list is
    // coalesced because joining null to a jsonb array gives null, which would lose the other lists
    // too. The subquery names email_threads directly, so the outer statement must select from that
    // table without an alias.
    if (auto pattern = pattern_of(filters.recipient)) {
        query.text(
            " and exists (select 1 from email_messages m, jsonb_array_elements(coalesce(m.headers->'to', "
            "'[]'::jsonb) || coalesce(m.headers->'cc', '[]'::jsonb) || coalesce(m.headers->'bcc', "
            "'[]'::jsonb)) addr "
            "where m.account_email = email_threads.account_email and m.thread_id = email_threads.id and "
            "(addr->>'email' ilike ");
        query.bind(db::param(*pattern)).text(" or addr->>'name' ilike ").bind(db::param(*pattern)).text("))");
    }
}

ViewFilters view_filters(const db::Pool& pool, const std::string& account, const std::string& view_id) {
    // The account is part of the condition, so a view id belonging to another account is reported
    // as not found.
    db::Result result =
        pool.acquire()->exec(R"(select filters from email_views where account_email = $1 and id = $2)",
                             {db::param(account), db::param(view_id)});
    if (result.rows() == 0) throw Error("view not found");
    // Normalized on reading, so views stored with the older keys work and callers can pass the
    // result straight to push_filter_clauses.
    return ViewFilters::from_json(json::parse_strict(result.text(0, 0))).normalize();
}

std::optional<ViewFilters> get_folder_filter(const db::Pool& pool, const std::string& account,
                                             const std::string& folder) {
    db::Result result = pool.acquire()->exec(
        "select filters from email_folder_filters where account_email = $1 and folder = $2",
        {db::param(account), db::param(folder)});
    // A missing row is an ordinary case here, unlike in view_filters; stored filters that do not
    // read still throw.
    if (result.rows() == 0) return std::nullopt;
    return ViewFilters::from_json(json::parse_strict(result.text(0, 0))).normalize();
}

ThreadRow ThreadRow::from_row(const db::Result& result, int row) {
    ThreadRow out = record::read_row<ThreadRow>(result, row);
    // A null time leaves the field empty, which the list query and the cursor both treat as the
    // epoch.
    if (auto at = result.get(row, "latest_at")) out.latest_at = zoned::parse_timestamptz(*at);
    return out;
}

// Written by hand: "at" is an instant, written as its RFC 3339 text between the other keys.
nlohmann::ordered_json ThreadSummaryDto::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["subject"] = subject;
    out["snippet"] = snippet;
    // No sender is written as an opened thread's message writes it, so the list and the thread
    // show one shape for one message.
    out["from"] = from.value_or(DriverAddress{}).to_json();
    out["at"] = at ? nlohmann::ordered_json(utc_text(*at)) : nlohmann::ordered_json();
    out["messageCount"] = message_count;
    out["unread"] = unread;
    out["starred"] = starred;
    out["hasAttachments"] = has_attachments;
    out["labelIds"] = label_ids;
    return out;
}

ThreadSummaryDto row_to_dto(ThreadRow row) {
    ThreadSummaryDto out;
    // Derived from the labels, so it has to run before they are moved into the result below.
    out.starred = std::find(row.label_ids.begin(), row.label_ids.end(), "STARRED") != row.label_ids.end();
    // A null column, a JSON null and a value that does not read as an address all leave the sender
    // empty.
    if (row.latest_from && !row.latest_from->is_null()) out.from = DriverAddress::read(*row.latest_from);
    out.id = std::move(row.id);
    out.subject = std::move(row.subject);
    out.snippet = std::move(row.snippet);
    out.at = row.latest_at;
    out.message_count = row.message_count;
    out.unread = row.has_unread;
    out.has_attachments = row.has_attachments;
    out.label_ids = std::move(row.label_ids);
    return out;
}

std::vector<DriverAddress> address_list(const std::optional<nlohmann::json>& value) {
    std::vector<DriverAddress> out;
    if (!value || !value->is_array()) return out;
    for (const nlohmann::json& element : *value) {
        auto address = DriverAddress::read(element);
        // Drops the addresses already gathered too, so a partial list is not shown as if it were
        // complete.
        if (!address) return {};
        out.push_back(std::move(*address));
    }
    return out;
}

MessageRow MessageRow::from_row(const db::Result& result, int row) {
    MessageRow out = record::read_row<MessageRow>(result, row);
    if (auto at = result.get(row, "internal_at")) out.internal_at = zoned::parse_timestamptz(*at);
    return out;
}

// Written by hand for the same reason as the thread summary: "at" is an instant.
nlohmann::ordered_json MessageDto::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["from"] = from.to_json();
    out["to"] = json::array_of(to);
    out["cc"] = json::array_of(cc);
    out["at"] = at ? nlohmann::ordered_json(utc_text(*at)) : nlohmann::ordered_json();
    out["snippet"] = snippet;
    out["bodyHtml"] = body_html ? nlohmann::ordered_json(*body_html) : nlohmann::ordered_json();
    out["hasRemoteImages"] = has_remote_images;
    out["attachments"] = json::array_of(attachments);
    return out;
}

MessageDto message_row_to_dto(MessageRow row) {
    MessageDto out;
    // Gives none for headers that are not an object as well as for an absent key, so the callers
    // below need one check.
    auto header = [&](const char* key) -> std::optional<nlohmann::json> {
        if (!row.headers.is_object()) return std::nullopt;
        auto found = row.headers.find(key);
        if (found == row.headers.end()) return std::nullopt;
        return *found;
    };
    if (auto from = header("from")) {
        // An unreadable sender keeps the default address and does not fail the message.
        if (auto address = DriverAddress::read(*from)) out.from = std::move(*address);
    }
    out.to = address_list(header("to"));
    out.cc = address_list(header("cc"));
    if (row.attachments.is_array()) {
        // All or nothing: if the third attachment fails to read, the two before it are cleared as
        // well, and the message is still returned.
        try {
            for (const nlohmann::json& element : row.attachments)
                out.attachments.push_back(DriverAttachment::from_json(element));
        } catch (const std::exception&) {
            out.attachments.clear();
        }
    }
    out.id = std::move(row.id);
    out.at = row.internal_at;
    out.snippet = std::move(row.snippet);
    out.body_html = std::move(row.body_html);
    out.has_remote_images = row.has_remote_images;
    return out;
}

void emit_email_changed(App& app) {
    try {
        app.emit("email://changed");
    } catch (const std::exception&) {
        // The front end reads the cache again at its next look; nothing else hangs on the event.
    }
}

std::string encode_cursor(const std::optional<zoned::Instant>& latest_at, const std::string& thread_id) {
    // The 0 for a missing time must match the 'epoch' that list_threads substitutes when sorting:
    // a thread "t1" without a time gives "0|t1", which resumes at its own place in the order.
    std::int64_t micros = latest_at ? latest_at->time_since_epoch().count() : 0;
    return std::to_string(micros) + "|" + thread_id;
}

ThreadPage list_threads(const db::Pool& pool, const std::string& account, const Folder& folder,
                        const std::optional<std::string>& cursor,
                        const std::optional<ViewFilters>& default_filter,
                        const std::optional<ViewFilters>& extra_filter) {
    std::optional<Cursor> after;
    // Parsed before the database is touched, so a malformed cursor fails without running a
    // statement.
    if (cursor) after = parse_cursor(*cursor);
    std::optional<ViewFilters> view;
    if (folder.kind == Folder::Kind::View) view = view_filters(pool, account, folder.value);
    QueryBuilder query;
    query.text(
        "select id, subject, snippet, latest_from, latest_at, message_count, has_unread, has_attachments, "
        "label_ids "
        "from email_threads where account_email = ");
    query.bind(db::param(account)).text(" and ");
    const std::string not_trash = NOT_TRASH, not_spam = NOT_SPAM;
    // The text so far ends in " and ", so each case must append a condition; a new kind without
    // one would leave broken SQL.
    switch (folder.kind) {
        case Folder::Kind::Inbox:
            query.text("('INBOX' = any(label_ids)) and " + not_trash + " and " + not_spam);
            break;
        case Folder::Kind::Starred:
            query.text("('STARRED' = any(label_ids)) and " + not_trash + " and " + not_spam);
            break;
        case Folder::Kind::Archived:
            // Having left the inbox is not enough: drafts and sent threads may lack the inbox
            // label too, and they have folders of their own.
            query.text("not ('INBOX' = any(label_ids)) and " + not_trash + " and " + not_spam +
                       " and not ('DRAFT' = any(label_ids)) and not ('SENT' = any(label_ids))");
            break;
        case Folder::Kind::Sent:
            query.text("('SENT' = any(label_ids)) and " + not_trash);
            break;
        case Folder::Kind::Drafts:
            query.text("('DRAFT' = any(label_ids)) and " + not_trash);
            break;
        case Folder::Kind::Spam:
            // Trash is not excluded here, so a thread with both labels is listed in both folders.
            query.text("('SPAM' = any(label_ids))");
            break;
        case Folder::Kind::Trash:
            query.text("('TRASH' = any(label_ids))");
            break;
        case Folder::Kind::Label:
            // Spam is not excluded, so a labelled thread marked as spam still shows under its
            // label.
            query.text("(").bind(db::param(folder.value)).text(" = any(label_ids)) and " + not_trash);
            break;
        case Folder::Kind::View:
            query.text(not_trash + " and " + not_spam);
            // The view's filters were loaded above for exactly this kind, so the optional holds a
            // value.
            push_filter_clauses(query, *view);
            break;
    }
    // Filters are joined with "and" to the folder's condition, so they can only narrow it: an
    // archived location on the inbox gives an empty page.
    if (default_filter) push_filter_clauses(query, *default_filter);
    if (extra_filter) push_filter_clauses(query, *extra_filter);
    if (after) {
        // Compares the pair as a whole: after (T, "b") come threads earlier than T, and those at T
        // whose id sorts below "b". The strict comparison leaves out the thread the cursor names.
        query.text(" and (coalesce(latest_at, 'epoch'::timestamptz), id) < (");
        query.bind(db::param(timestamptz_text(after->at)))
            .text("::timestamptz, ")
            .bind(db::param(after->id))
            .text(")");
    }
    // Uses the same expression and the same pair as the cursor condition. Without the id, threads
    // sharing a time could be repeated or skipped between pages.
    query.text(" order by coalesce(latest_at, 'epoch'::timestamptz) desc, id desc limit ");
    query.bind(db::param(PAGE_SIZE + 1));
    db::Result result = pool.acquire()->exec(query.sql, query.params);
    ThreadPage page;
    for (int row = 0; row < result.rows() && row < PAGE_SIZE; ++row) {
        page.threads.push_back(row_to_dto(ThreadRow::from_row(result, row)));
    }
    // With 51 rows, 50 are returned and the cursor names the fiftieth; with exactly 50 there is no
    // cursor. Naming the extra row instead would lose it, because the next page starts strictly
    // after the cursor.
    if (result.rows() > PAGE_SIZE) {
        const ThreadSummaryDto& last = page.threads.back();
        page.next_cursor = encode_cursor(last.at, last.id);
    }
    return page;
}

}  // namespace pelko::email
