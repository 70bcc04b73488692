#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "email/email.hpp"
#include "email/store.hpp"

// The user's own changes of labels and of the labels of threads, and the search through the
// provider: each asks the provider first, and the cache follows only what the provider took.
namespace pelko::email {

LabelDto create_label(const db::Pool& pool, const MailDriver& driver, const std::string& account,
                      const std::string& name) {
    DriverLabel label = driver.create_label(name);
    pool.acquire()->exec(
        "insert into email_labels (account_email, id, name, kind, color, payload) values ($1, $2, $3, $4, "
        "$5, "
        "$6) on conflict (account_email, id) do update set name = excluded.name, color = excluded.color, "
        "payload = excluded.payload",
        {db::param(account), db::param(label.id), db::param(label.name), db::param(label.kind),
         label.color ? db::param(label.color->dump()) : db::Param(), db::param(label.payload.dump())});
    return LabelDto{label.id, label.name, label.kind, label_color(label.color)};
}

void delete_label(const db::Pool& pool, const MailDriver& driver, const std::string& account,
                  const std::string& label_id) {
    driver.delete_label(label_id);
    const std::vector<db::Param> params{db::param(account), db::param(label_id)};
    pool.acquire()->exec("delete from email_labels where account_email = $1 and id = $2", params);
    pool.acquire()->exec(
        "update email_threads set label_ids = array_remove(label_ids, $2) where account_email = $1 and $2 = "
        "any(label_ids)",
        params);
    pool.acquire()->exec(
        "update email_messages set label_ids = array_remove(label_ids, $2) where account_email = $1 and $2 = "
        "any(label_ids)",
        params);
}

void modify_threads(const db::Pool& pool, const MailDriver& driver, const std::string& account,
                    const std::vector<std::string>& thread_ids, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove) {
    // The provider takes one request per thread, paced: an id named again would cost a request
    // and a pause each time for nothing.
    std::vector<std::string> threads;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : thread_ids)
        if (seen.insert(id).second) threads.push_back(id);
    driver.modify_threads(threads, add, remove);
    const std::vector<db::Param> params{db::param(account), db::text_array_param(threads),
                                        db::text_array_param(add), db::text_array_param(remove)};
    pool.acquire()->exec(
        "update email_threads set label_ids = array(select distinct l from unnest(label_ids || $3::text[]) "
        "as "
        "l where l <> all($4::text[])), has_unread = case when 'UNREAD' = any($4::text[]) then false when "
        "'UNREAD' = any($3::text[]) then true else has_unread end, updated_at = now() where account_email = "
        "$1 and id = any($2)",
        params);
    pool.acquire()->exec(
        "update email_messages set label_ids = array(select distinct l from unnest(label_ids || $3::text[]) "
        "as l where l <> all($4::text[])) where account_email = $1 and thread_id = any($2)",
        params);
}

ThreadPage search_threads(const db::Pool& pool, const std::string& account, const std::string& query,
                          const std::optional<std::string>& cursor) {
    constexpr std::uint32_t PAGE = 50;
    MailDriverHandle driver = driver_for(account);
    ThreadIdPage found = renewing(
        driver, [&](const MailDriver& d) { return d.list_thread_ids(std::nullopt, query, cursor, PAGE); });
    if (found.thread_ids.empty()) return {};
    const db::Param ids = db::text_array_param(found.thread_ids);
    db::Result cached = pool.acquire()->exec(
        "select id from email_threads where account_email = $1 and id = any($2)", {db::param(account), ids});
    std::vector<std::string> known = db::first_column_texts(cached);
    std::vector<std::string> missing;
    for (const std::string& id : found.thread_ids) {
        if (std::find(known.begin(), known.end(), id) == known.end()) missing.push_back(id);
    }
    fetch_threads(pool, account, driver, std::move(missing));
    db::Result rows = pool.acquire()->exec(
        "select id, subject, snippet, latest_from, latest_at, message_count, has_unread, has_attachments, "
        "label_ids from email_threads where account_email = $1 and id = any($2)",
        {db::param(account), ids});
    std::unordered_map<std::string, int> row_of;
    for (int row = 0; row < rows.rows(); ++row) row_of.emplace(rows.text(row, "id"), row);
    ThreadPage page;
    for (const std::string& id : found.thread_ids) {
        auto row = row_of.find(id);
        if (row == row_of.end()) continue;
        page.threads.push_back(row_to_dto(ThreadRow::from_row(rows, row->second)));
        // Each row is used once, so an id the provider listed twice shows once.
        row_of.erase(row);
    }
    page.next_cursor = std::move(found.next_page_token);
    return page;
}

}  // namespace pelko::email
