#include "calendar/calendar.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::calendar {

namespace {

constexpr std::size_t MAX_NAME_BYTES = 200;

}  // namespace

std::vector<CalendarDto> ensure_calendars(const db::Pool& pool, const std::string& organization_id) {
    return list_calendars(pool, organization_id);
}

std::string create_calendar(const db::Pool& pool, const std::string& organization_id, const std::string& name,
                            const std::string& color) {
    std::string trimmed(unicode::trim_white_space(name));
    if (trimmed.empty() || trimmed.size() > MAX_NAME_BYTES)
        throw Error(
            "calendar name must be 1\xE2\x80\x93"
            "200 characters");
    db::Result result = db::naming_violations(
        {{"calendars_organization_id_fkey", workspace::organization_not_found(organization_id)}}, [&] {
            return pool.acquire()->exec(
                "insert into calendars (organization_id, name, color, is_default) values ($1, $2, $3, not "
                "exists "
                "(select 1 from calendars where organization_id = $1 and is_default)) returning id",
                {db::param(organization_id), db::param(trimmed), db::param(color)});
        });
    return result.text(0, 0);
}

bool update_calendar(const db::Pool& pool, const std::string& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& color, std::optional<bool> visible) {
    std::optional<std::string> shown;
    if (visible) shown = *visible ? "true" : "false";
    return pool.acquire()
               ->exec(
                   "update calendars set name = coalesce($2, name), color = coalesce($3, color), visible = "
                   "coalesce($4, visible), updated_at = now() where id = $1",
                   {db::param(id), name, color, shown})
               .affected() > 0;
}

void delete_calendar(const db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    // The deletion and the promotion of the next default commit together, so an organisation is
    // never left without a default by a failure between them.
    db::transaction(*conn, [&](db::Connection& tx) {
        db::Result found =
            tx.exec("select is_default, kind, organization_id from calendars where id = $1", {db::param(id)});
        if (found.rows() == 0) throw Error("calendar not found");
        if (found.text(0, "kind") == "google")
            throw Error("Google calendars are removed by disconnecting the account");
        bool was_default = found.boolean(0, "is_default");
        std::string organization_id = found.text(0, "organization_id");
        tx.exec("delete from calendars where id = $1", {db::param(id)});
        if (!was_default) return;
        tx.exec(
            "update calendars set is_default = true, updated_at = now() where id = (select id from calendars "
            "where organization_id = $1 order by (kind = 'google') desc, created_at limit 1)",
            {db::param(organization_id)});
    });
}

}  // namespace pelko::calendar
