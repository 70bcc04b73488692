#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "email/driver.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "util/zoned.hpp"

// The mail store's read side: a cache of Gmail threads per connected account, listed by folder
// and filter. Nothing here calls Google; the rows are what the last sync left.
namespace pelko::email {

// A folder of the thread list.
struct Folder {
    enum class Kind { Inbox, Starred, Archived, Sent, Drafts, Spam, Trash, Label, View };
    Kind kind = Kind::Inbox;
    // The label id of Label, the view's UUID (hyphenated, lower case) of View.
    std::string value;

    // "unknown folder '{}'" or "invalid view id '{}'".
    static Folder parse(std::string_view text);
    // The label whose threads fill the folder when its first page is empty: Sent, Drafts, Spam,
    // Trash and label folders have one; the inbox, starred, archived and saved views none.
    std::optional<std::string> backfill_label() const;
};

enum class ReadState { Read, Unread };
enum class LocationState { Inbox, Archived };

// The filter of saved views, folder defaults and list calls: ten current fields and five of the
// older form, which normalize() folds into the current ones.
struct ViewFilters {
    std::vector<std::string> labels_in;
    std::vector<std::string> labels_not;
    std::vector<std::string> categories_in;
    std::vector<std::string> categories_not;
    std::optional<ReadState> read;
    std::optional<LocationState> location;
    std::optional<bool> attachment;
    std::optional<std::string> from;
    std::optional<std::string> recipient;
    std::optional<std::string> subject;
    std::vector<std::string> label_ids;
    std::optional<std::string> category;
    bool unread = false;
    bool has_attachment = false;
    bool inbox_only = false;

    // An object of the keys, or an array of the fifteen values in field order; anything else
    // fails as "struct ViewFilters".
    static ViewFilters from_json(const nlohmann::json& value);
    // The ten current keys, every one every time.
    nlohmann::ordered_json to_json() const;
    ViewFilters normalize() &&;
};

// A statement under construction: literal text and bound values, numbered in order.
struct QueryBuilder {
    std::string sql;
    std::vector<db::Param> params;

    QueryBuilder& text(std::string_view piece);
    QueryBuilder& bind(db::Param value);
};

// The Gmail label of a category name; "unknown category '{}'".
std::string category_label(std::string_view name);
// The text as a literal ILIKE substring pattern.
std::string like_pattern(std::string_view text);
// Appends the filter's clauses, each beginning with " and ".
void push_filter_clauses(QueryBuilder& query, const ViewFilters& filters);
// A saved view's filters, normalized; "view not found" for a view the account lacks.
ViewFilters view_filters(const db::Pool& pool, const std::string& account, const std::string& view_id);
// The folder's saved default filter, normalized; none when it has none. The folder text is the
// key exactly as the caller sends it.
std::optional<ViewFilters> get_folder_filter(const db::Pool& pool, const std::string& account,
                                             const std::string& folder);

// A saved view as the front end and the tools receive it.
struct ViewDto {
    std::string id;
    std::string name;
    ViewFilters filters;
    std::optional<std::string> icon;
    std::optional<std::string> color;

    nlohmann::ordered_json to_json() const;
};

// The account's views in the order they were made; one stored filter that does not read fails
// the whole list.
std::vector<ViewDto> list_views(const db::Pool& pool, const std::string& account);
// The name is stored trimmed ("view name is empty" when nothing is left) and the filters
// normalized; a category outside the five fails. Nothing is written when a check fails.
ViewDto create_view(const db::Pool& pool, const std::string& account, std::string_view name,
                    ViewFilters filters, const std::optional<std::string>& icon,
                    const std::optional<std::string>& color);
// Name, filters, icon and colour replaced together; "view not found" for a view the account
// lacks.
ViewDto update_view(const db::Pool& pool, const std::string& account, const std::string& view_id,
                    std::string_view name, ViewFilters filters, const std::optional<std::string>& icon,
                    const std::optional<std::string>& color);
// "view not found" when the account has no view of that id, another account's view included.
void delete_view(const db::Pool& pool, const std::string& account, const std::string& view_id);
// The folder's default filter replaced, or removed for none.
void set_folder_filter(const db::Pool& pool, const std::string& account, const std::string& folder,
                       std::optional<ViewFilters> filters);

// One email_threads row as the thread list reads it.
struct ThreadRow {
    std::string id;
    std::string subject;
    std::string snippet;
    std::optional<nlohmann::json> latest_from;
    std::optional<zoned::Instant> latest_at;
    int message_count = 0;
    bool has_unread = false;
    bool has_attachments = false;
    std::vector<std::string> label_ids;

    // The time is an instant, which the row reader does not read: from_row fills it.
    static constexpr auto FIELDS = std::tuple{
        record::column("id", &ThreadRow::id),
        record::column("subject", &ThreadRow::subject),
        record::column("snippet", &ThreadRow::snippet),
        record::column("latest_from", &ThreadRow::latest_from),
        record::column("message_count", &ThreadRow::message_count),
        record::column("has_unread", &ThreadRow::has_unread),
        record::column("has_attachments", &ThreadRow::has_attachments),
        record::column("label_ids", &ThreadRow::label_ids),
    };

    static ThreadRow from_row(const db::Result& result, int row);
};

// One row of a thread list.
struct ThreadSummaryDto {
    std::string id;
    std::string subject;
    std::string snippet;
    // None when the latest message names no sender readably; written then as the address with no
    // name and the empty e-mail text, as MessageDto writes it.
    std::optional<DriverAddress> from;
    std::optional<zoned::Instant> at;
    int message_count = 0;
    bool unread = false;
    bool starred = false;
    bool has_attachments = false;
    std::vector<std::string> label_ids;

    nlohmann::ordered_json to_json() const;
};

ThreadSummaryDto row_to_dto(ThreadRow row);

// The addresses of a header value; the empty list when it is none, not an array, or any element
// does not read as an address.
std::vector<DriverAddress> address_list(const std::optional<nlohmann::json>& value);

// One email_messages row as reading a thread takes it.
struct MessageRow {
    std::string id;
    nlohmann::json headers;
    std::string snippet;
    std::optional<zoned::Instant> internal_at;
    std::optional<std::string> body_html;
    bool has_remote_images = false;
    nlohmann::json attachments;

    // The time is an instant, which the row reader does not read: from_row fills it.
    static constexpr auto FIELDS = std::tuple{
        record::column("id", &MessageRow::id),
        record::column("headers", &MessageRow::headers),
        record::column("snippet", &MessageRow::snippet),
        record::column("body_html", &MessageRow::body_html),
        record::column("has_remote_images", &MessageRow::has_remote_images),
        record::column("attachments", &MessageRow::attachments),
    };

    static MessageRow from_row(const db::Result& result, int row);
};

// One message of an opened thread; it carries no Bcc addresses.
struct MessageDto {
    std::string id;
    DriverAddress from;
    std::vector<DriverAddress> to;
    std::vector<DriverAddress> cc;
    std::optional<zoned::Instant> at;
    std::string snippet;
    std::optional<std::string> body_html;
    bool has_remote_images = false;
    std::vector<DriverAttachment> attachments;

    nlohmann::ordered_json to_json() const;
};

// Stored JSON of the wrong shape gives the empty address, empty lists and no attachments.
MessageDto message_row_to_dto(MessageRow row);

// "email://changed" with no payload; a failed emission is ignored.
void emit_email_changed(App& app);

// The thread list's keyset cursor: microseconds since the epoch (0 without a time), "|", the id.
std::string encode_cursor(const std::optional<zoned::Instant>& latest_at, const std::string& thread_id);
struct Cursor {
    zoned::Instant at;
    std::string id;
};
// "malformed cursor" for anything encode_cursor could not have written, and for a time before
// 4714 BC or after the last the database holds.
Cursor parse_cursor(std::string_view text);

struct ThreadPage {
    std::vector<ThreadSummaryDto> threads;
    std::optional<std::string> next_cursor;

    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["threads"] = json::array_of(threads);
        out["nextCursor"] = json::or_null(next_cursor);
        return out;
    }
};

// Up to 50 threads of the account's folder, newest first (threads without a time last, ties by
// id descending), with the cursor of the next page when there is one.
ThreadPage list_threads(const db::Pool& pool, const std::string& account, const Folder& folder,
                        const std::optional<std::string>& cursor,
                        const std::optional<ViewFilters>& default_filter,
                        const std::optional<ViewFilters>& extra_filter);

// One label as the front end and the tools receive it: the colour is the background colour of
// the stored colour object when that is a text, else null.
struct LabelDto {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> color;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &LabelDto::id),
        record::field("name", &LabelDto::name),
        record::field("kind", &LabelDto::kind),
        record::field("color", &LabelDto::color),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The background colour of a stored colour object.
std::optional<std::string> label_color(const std::optional<nlohmann::json>& color);
// The account's cached labels: user labels before system ones, each kind by lower-cased name.
std::vector<LabelDto> list_labels(const db::Pool& pool, const std::string& account);

// The sidebar's badges of one account.
struct EmailCounts {
    std::int64_t inbox_unread = 0;
    std::int64_t drafts = 0;

    static constexpr auto FIELDS = std::tuple{
        record::field("inboxUnread", &EmailCounts::inbox_unread),
        record::field("drafts", &EmailCounts::drafts),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};
EmailCounts counts(const db::Pool& pool, const std::string& account);

// One thread the command palette found.
struct EmailSearchHitDto {
    std::string account_email;
    std::string thread_id;
    std::string subject;
    std::optional<DriverAddress> from;
    std::optional<zoned::Instant> at;
    bool unread = false;

    nlohmann::ordered_json to_json() const;
};
// Up to six threads, newest first, of the organisation's mail-enabled accounts whose subject,
// snippet or latest sender holds the trimmed text, ignoring case; none for fewer than two
// characters, without a statement.
std::vector<EmailSearchHitDto> palette_search(const db::Pool& pool, const std::string& organization_id,
                                              std::string_view query);

// RFC 3339 in UTC with the suffix "Z", as every mail answer writes its times.
std::string utc_text(const zoned::Instant& time);
}  // namespace pelko::email

namespace pelko::json::detail {

template <>
struct Reader<email::ViewFilters> {
    static email::ViewFilters read(const Json& value) { return email::ViewFilters::from_json(value); }
};

}  // namespace pelko::json::detail
