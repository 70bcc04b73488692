/*
 * Stores saved views and per-folder default filters in the database and answers read-only queries
 * over the cached labels and threads. Filters being stored are normalized, checked for category
 * names, turned into JSON and then written; list_views parses and normalizes them again on the way
 * out. Each statement borrows its own connection from the pool, and no state is kept between
 * calls. Most queries are limited to one account, while palette_search spans the accounts of one
 * organization.
 */
#include "email/email.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

// The mail surface's local settings (saved views, folder default filters) and the two read-only
// services over the cache beside them: labels, badge counts and the command palette's search.
namespace pelko::email {

namespace {

// An account the store holds no row of, as the tools word it too.
std::string account_not_connected(const std::string& account) {
    // Bound to the account foreign keys of both settings tables, so an insert for an unknown
    // account reports this text.
    return "Google account not connected: " + account;
}

// Every category name of the filters checked before anything is written, so a view or folder
// default never stores a filter that cannot be listed.
void check_categories(const ViewFilters& filters) {
    // The returned label is dropped: the call is made for its refusal of an unknown name, in
    // excluded categories as in included ones.
    for (const std::string& name : filters.categories_in) category_label(name);
    for (const std::string& name : filters.categories_not) category_label(name);
}

// The stored form of a record that passed its checks: normalized, version-2 keys only.
db::Param filters_param(const ViewFilters& filters) { return db::param(filters.to_json().dump()); }

// Strips the ends only: "  Work mail " becomes "Work mail". A name of nothing but white space
// throws, so a blank one is never stored.
std::string trimmed_view_name(std::string_view name) {
    std::string_view trimmed = unicode::trim_white_space(name);
    if (trimmed.empty()) throw Error("view name is empty");
    return std::string(trimmed);
}

}  // namespace

nlohmann::ordered_json ViewDto::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["filters"] = filters.to_json();
    out["icon"] = json::or_null(icon);
    out["color"] = json::or_null(color);
    return out;
}

std::vector<ViewDto> list_views(const db::Pool& pool, const std::string& account) {
    db::Result result = pool.acquire()->exec(
        "select id, name, filters, icon, color from email_views where account_email = $1 order by "
        "position, created_at",
        {db::param(account)});
    std::vector<ViewDto> views;
    for (int row = 0; row < result.rows(); ++row) {
        // Parsing is strict: a row whose filters are not JSON throws, and the caller gets no list
        // at all. Normalizing again gives each stored record the form that create_view returns.
        views.push_back(
            ViewDto{result.text(row, "id"), result.text(row, "name"),
                    ViewFilters::from_json(json::parse_strict(result.text(row, "filters"))).normalize(),
                    result.get(row, "icon"), result.get(row, "color")});
    }
    return views;
}

ViewDto create_view(const db::Pool& pool, const std::string& account, std::string_view name,
                    ViewFilters filters, const std::optional<std::string>& icon,
                    const std::optional<std::string>& color) {
    // Normalizing comes first so that the category check, the stored JSON and the returned view
    // all use the same record. Both checks run before the insert, so a refused name or category
    // leaves no row.
    ViewFilters normalized = std::move(filters).normalize();
    std::string trimmed = trimmed_view_name(name);
    check_categories(normalized);
    db::Result result =
        db::naming_violations({{"email_views_account_email_fkey", account_not_connected(account)}}, [&] {
            return pool.acquire()->exec(
                "insert into email_views (account_email, name, filters, icon, color) values ($1, $2, $3, $4, "
                "$5) "
                "returning id",
                {db::param(account), db::param(trimmed), filters_param(normalized), icon, color});
        });
    return ViewDto{result.text(0, 0), std::move(trimmed), std::move(normalized), icon, color};
}

ViewDto update_view(const db::Pool& pool, const std::string& account, const std::string& view_id,
                    std::string_view name, ViewFilters filters, const std::optional<std::string>& icon,
                    const std::optional<std::string>& color) {
    ViewFilters normalized = std::move(filters).normalize();
    std::string trimmed = trimmed_view_name(name);
    check_categories(normalized);
    // Replaces the whole record: an unset icon or color writes null and clears the old one. The
    // account is part of the match, so the id of another account's view affects no row and ends as
    // "view not found".
    db::Result result = pool.acquire()->exec(
        "update email_views set name = $3, filters = $4, icon = $5, color = $6 where account_email = $1 and "
        "id = $2",
        {db::param(account), db::param(view_id), db::param(trimmed), filters_param(normalized), icon, color});
    if (result.affected() == 0) throw Error("view not found");
    return ViewDto{view_id, std::move(trimmed), std::move(normalized), icon, color};
}

void delete_view(const db::Pool& pool, const std::string& account, const std::string& view_id) {
    db::Result result = pool.acquire()->exec("delete from email_views where account_email = $1 and id = $2",
                                             {db::param(account), db::param(view_id)});
    if (result.affected() == 0) throw Error("view not found");
}

void set_folder_filter(const db::Pool& pool, const std::string& account, const std::string& folder,
                       std::optional<ViewFilters> filters) {
    // No filters removes the folder's default. Unlike in delete_view, a missing row is no error,
    // so clearing twice succeeds. A present but empty filter record goes on below and is stored as
    // a row.
    if (!filters) {
        pool.acquire()->exec("delete from email_folder_filters where account_email = $1 and folder = $2",
                             {db::param(account), db::param(folder)});
        return;
    }
    ViewFilters normalized = std::move(*filters).normalize();
    check_categories(normalized);
    // The first call for an account and folder inserts, a later one overwrites the filters in
    // place. The conflict clause needs a unique index over exactly these two columns.
    db::naming_violations({{"email_folder_filters_account_email_fkey", account_not_connected(account)}}, [&] {
        pool.acquire()->exec(
            "insert into email_folder_filters (account_email, folder, filters, updated_at) values ($1, $2, "
            "$3, "
            "now()) on conflict (account_email, folder) do update set filters = excluded.filters, "
            "updated_at = now()",
            {db::param(account), db::param(folder), filters_param(normalized)});
    });
}

// For example, {"backgroundColor": "#fb4c2f"} gives "#fb4c2f". No value, a non-object, a missing
// key and a non-string all give nothing, so the label is still listed, without a color.
std::optional<std::string> label_color(const std::optional<nlohmann::json>& color) {
    if (!color || !color->is_object()) return std::nullopt;
    auto background = color->find("backgroundColor");
    if (background == color->end() || !background->is_string()) return std::nullopt;
    return background->get<std::string>();
}

std::vector<LabelDto> list_labels(const db::Pool& pool, const std::string& account) {
    db::Result result = pool.acquire()->exec(
        "select id, name, kind, color from email_labels where account_email = $1 order by kind desc, "
        "lower(name)",
        {db::param(account)});
    std::vector<LabelDto> labels;
    for (int row = 0; row < result.rows(); ++row) {
        std::optional<nlohmann::json> color;
        if (auto stored = result.get(row, "color")) color = json::parse_strict(*stored);
        labels.push_back(LabelDto{result.text(row, "id"), result.text(row, "name"), result.text(row, "kind"),
                                  label_color(color)});
    }
    return labels;
}

EmailCounts counts(const db::Pool& pool, const std::string& account) {
    EmailCounts out;
    // Counts threads, not messages: a thread with three unread mails adds 1, and one labeled both
    // INBOX and TRASH adds none. The two counts are separate statements, so a change between them
    // can show in just one.
    out.inbox_unread =
        pool.acquire()
            ->exec(
                "select count(*) from email_threads where account_email = $1 and has_unread and ('INBOX' = "
                "any(label_ids)) and not ('TRASH' = any(label_ids)) and not ('SPAM' = any(label_ids))",
                {db::param(account)})
            .int64(0, 0);
    // Here only TRASH excludes a thread: one labeled DRAFT and SPAM still counts, read or unread.
    out.drafts = pool.acquire()
                     ->exec(
                         "select count(*) from email_threads where account_email = $1 and ('DRAFT' = "
                         "any(label_ids)) and not ('TRASH' = any(label_ids))",
                         {db::param(account)})
                     .int64(0, 0);
    return out;
}

nlohmann::ordered_json EmailSearchHitDto::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accountEmail"] = account_email;
    out["threadId"] = thread_id;
    out["subject"] = subject;
    // A default-made JSON value is null, so an unknown sender or time keeps its key.
    out["from"] = from ? from->to_json() : nlohmann::ordered_json();
    out["at"] = at ? nlohmann::ordered_json(utc_text(*at)) : nlohmann::ordered_json();
    out["unread"] = unread;
    return out;
}

std::vector<EmailSearchHitDto> palette_search(const db::Pool& pool, const std::string& organization_id,
                                              std::string_view query) {
    std::string_view trimmed = unicode::trim_white_space(query);
    std::size_t characters = 0;
    // Counts code points, not bytes: "é" takes two bytes in UTF-8 but is one character, so it
    // returns no hits without a query, while "ab" searches.
    unicode::for_each_code_point(trimmed, [&](char32_t, std::size_t, std::size_t) { ++characters; });
    if (characters < 2) return {};
    // The four text matches share one pair of parentheses so that the organization, TRASH and SPAM
    // conditions apply to each of them. A thread without latest_at is ordered as 1970 and comes
    // last; PostgreSQL's plain descending order would put nulls first and let them take the six
    // places.
    db::Result result = pool.acquire()->exec(
        "select t.account_email, t.id, t.subject, t.latest_from, t.latest_at, t.has_unread from "
        "email_threads t join google_accounts a on a.email = t.account_email where a.organization_id = $1 "
        "and a.gmail_enabled and not ('TRASH' = any(t.label_ids)) and not ('SPAM' = any(t.label_ids)) and "
        "(t.subject ilike $2 escape '\\' or t.snippet ilike $2 escape '\\' or t.latest_from->>'email' ilike "
        "$2 escape '\\' or t.latest_from->>'name' ilike $2 escape '\\') order by coalesce(t.latest_at, "
        "'epoch'::timestamptz) desc limit 6",
        {db::param(organization_id), db::param(like_pattern(trimmed))});
    std::vector<EmailSearchHitDto> hits;
    for (int row = 0; row < result.rows(); ++row) {
        EmailSearchHitDto hit;
        hit.account_email = result.text(row, "account_email");
        hit.thread_id = result.text(row, "id");
        hit.subject = result.text(row, "subject");
        if (auto from = result.get(row, "latest_from")) {
            // Stored JSON of the wrong shape gives no sender rather than failing the search.
            nlohmann::json value = nlohmann::json::parse(*from, nullptr, false);
            hit.from = DriverAddress::read(value);
        }
        if (auto at = result.get(row, "latest_at")) hit.at = zoned::parse_timestamptz(*at);
        hit.unread = result.boolean(row, "has_unread");
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace pelko::email
