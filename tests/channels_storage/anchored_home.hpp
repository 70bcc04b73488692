#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

// A workspace of an organisation with one home project that is not bound yet, and the fakes of
// the identity provider and the cloud, which anchors the home project's channel to the
// organisation's General Space: what a program under test resolves the home project's storage
// against.
namespace pelko::test {

struct AnchoredHome {
    // `name` prefixes the database and the folder; `org` is the identity provider's id.
    AnchoredHome(const std::string& name, const std::string& org) : url(fresh_database_url(name)) {
        std::filesystem::create_directories(root);
        const std::string organization = workspace::ensure_organization(pool, org, "Org").id;
        workspace_id = scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
            {db::param(organization), db::param(root.string())});
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        home = scalar(
            "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Launch Plan', "
            "'uid-launch') returning id",
            {db::param(workspace_id)});
        identity_provider.set_exchange_org(org);
        cloud.set_orgs({org});
        cloud.set_org_name("Org");
        cloud.set_project_channel("uid-launch", {{"id", cloud_channel},
                                                 {"projectUid", "uid-launch"},
                                                 {"spaceProjectId", space},
                                                 {"seq", 0},
                                                 {"unread", 0}});
        cloud.set_spaces(
            nlohmann::json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    std::string url;
    db::Pool pool = db::connect(url);
    std::filesystem::path base = temp_dir("anch");
    std::filesystem::path root = base / "ws";
    std::string workspace_id;
    std::string home;
    std::string cloud_channel = uuid::random_v4();
    std::string space = uuid::random_v4();
    FakeIdentity identity_provider;
    FakeCloud cloud;
};

}  // namespace pelko::test
