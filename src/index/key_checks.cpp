#include "index/key_checks.hpp"

#include <string_view>

namespace pelko::watcher {

bool hold_keys_for_unchecked_rows(db::Connection& connection, const std::string& project_id) {
    // Replica mode skips every trigger of the index tables but those enabled always (the figure
    // of the pages' names among them): with any other trigger, rows are written checked.
    static constexpr std::string_view SQL =
        R"(select current_setting('is_superuser') = 'on' and not exists (select from pg_trigger where tgrelid in ('files'::regclass, 'pages'::regclass, 'views'::regclass, 'links'::regclass) and not tgisinternal and tgenabled <> 'A') from projects where id = $1 for key share of projects)";
    db::Result result = connection.exec(SQL, {db::param(project_id)});
    return result.rows() == 1 && result.boolean(0, 0);
}

void check_keys(db::Connection& connection, bool checked) {
    connection.exec(checked ? "set local session_replication_role = origin"
                            : "set local session_replication_role = replica");
}

}  // namespace pelko::watcher
