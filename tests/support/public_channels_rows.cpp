#include "support/public_channels_rows.hpp"

#include "identity/identity.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

std::string seed_org_workspace(const db::Pool& pool, const std::string& workos_org_id,
                               const std::string& org_name, const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    const std::string organization = workspace::ensure_organization(pool, workos_org_id, org_name).id;
    const std::string workspace_id =
        pool.acquire()
            ->exec(
                "insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
                {db::param(organization), db::param(root.string())})
            .text(0, 0);
    identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    return workspace_id;
}

}  // namespace pelko::test
