#include <algorithm>
#include <cmath>

#include "email/email.hpp"
#include "home/app_query.hpp"

namespace pelko::myspace {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr double MAX_ROWS = 50;

const json* member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found != args.end() ? &*found : nullptr;
}

// The members in ascending order of their names.
ordered_json mail_row(const email::ThreadSummaryDto& thread, const std::string& account,
                      const std::string& local) {
    std::string date, time, at;
    if (thread.at) {
        zoned::Reading reading = zoned::read_in(*thread.at, local);
        date = reading.date_text();
        time = reading.time_text();
        at = zoned::format_utc(*thread.at);
    }
    ordered_json row = ordered_json::object();
    row["account"] = account;
    row["at"] = at;
    row["date"] = date;
    row["from"] = thread.from ? thread.from->name.value_or(thread.from->email) : "";
    row["fromEmail"] = thread.from ? thread.from->email : "";
    row["hasAttachments"] = thread.has_attachments;
    row["id"] = thread.id;
    row["messages"] = thread.message_count;
    row["snippet"] = thread.snippet;
    row["starred"] = thread.starred;
    row["subject"] = thread.subject;
    row["time"] = time;
    row["unread"] = thread.unread;
    return row;
}

}  // namespace

ordered_json query_email_threads(const db::Pool& pool, const std::string& organization_id, const json& args) {
    db::Result accounts = pool.acquire()->exec(
        R"(select email from google_accounts where organization_id = $1 and gmail_enabled order by connected_at)",
        {db::param(organization_id)});
    std::string account;
    const json* wanted = member(args, "account");
    if (wanted != nullptr && wanted->is_string()) {
        const std::string& text = wanted->get_ref<const std::string&>();
        bool found = false;
        for (int row = 0; row < accounts.rows() && !found; ++row) found = accounts.text(row, 0) == text;
        if (!found) throw Error("Google account not connected: " + text);
        account = text;
    } else {
        if (accounts.rows() == 0) {
            throw Error("no Google account connected to this workspace — connect one in Settings → Email");
        }
        account = accounts.text(0, 0);
    }
    const json* folder_arg = member(args, "folder");
    email::Folder folder = email::Folder::parse(
        folder_arg != nullptr && folder_arg->is_string() ? folder_arg->get<std::string>() : "inbox");
    std::optional<email::ViewFilters> extra;
    const json* unread = member(args, "unread");
    if (unread != nullptr && unread->is_boolean() && unread->get<bool>()) {
        extra.emplace();
        extra->read = email::ReadState::Unread;
    }
    email::ThreadPage page = email::list_threads(pool, account, folder, std::nullopt, std::nullopt, extra);
    double limit = 25;
    if (const json* limit_arg = member(args, "limit"); limit_arg != nullptr && limit_arg->is_number()) {
        limit = limit_arg->get<double>();
    }
    std::size_t count = static_cast<std::size_t>(std::trunc(std::clamp(limit, 1.0, MAX_ROWS)));
    const std::string local = zoned::local_zone();
    ordered_json out = ordered_json::array();
    for (std::size_t i = 0; i < page.threads.size() && i < count; ++i)
        out.push_back(mail_row(page.threads[i], account, local));
    return out;
}

}  // namespace pelko::myspace
