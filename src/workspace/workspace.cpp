#include "workspace/workspace.hpp"

namespace pelko::workspace {

nlohmann::ordered_json Organization::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = id;
    value["workos_org_id"] = workos_org_id;
    value["name"] = name;
    return value;
}

Organization ensure_organization(const db::Pool& pool, const std::string& workos_org_id,
                                 const std::string& name) {
    static constexpr std::string_view SQL =
        R"(insert into organizations (workos_org_id, name) values ($1, $2) on conflict (workos_org_id) do update set name = case when excluded.name = excluded.workos_org_id then organizations.name else excluded.name end returning id, workos_org_id, name)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(workos_org_id), db::param(name)});
    return Organization{result.text(0, 0), result.text(0, 1), result.text(0, 2)};
}

}  // namespace pelko::workspace
