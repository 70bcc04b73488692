#include "support/home_program.hpp"

#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/pg.hpp"
#include "support/sign_in.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

using Json = nlohmann::json;

HomeProgramWorld::HomeProgramWorld(std::string_view database, const std::string& org_id,
                                   const std::string& org_name)
    : url(fresh_database_url(database)),
      pool(db::connect(url)),
      root(temp_dir(database) / "ws"),
      channel(uuid::random_v4()),
      space(uuid::random_v4()) {
    std::filesystem::create_directories(root);
    const std::string organization = workspace::ensure_organization(pool, org_id, org_name).id;
    workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    identity.set_exchange_org(org_id);
    cloud.set_orgs({org_id});
    cloud.set_org_name(org_name);
    cloud.set_spaces(Json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
    cloud.http().on("POST", "/channels/project", [this](const RecordedRequest& request) {
        *uid = Json::parse(request.body)["projectUid"];
        return FakeResponse::json(200, Json({{"id", channel},
                                             {"projectUid", *uid},
                                             {"title", "Launch"},
                                             {"spaceProjectId", space},
                                             {"seq", 0},
                                             {"unread", 0}})
                                           .dump());
    });
}

std::string HomeProgramWorld::start(const std::function<void(Program::Options&)>& adjust) {
    Program::Options options =
        shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}});
    if (adjust) adjust(options);
    program = std::make_unique<Program>(std::move(options));
    if (!program->wait_ready()) return "not ready: " + program->err();
    const IpcAnswer login = sign_in(*program, identity);
    if (!login.ok) return "sign-in: " + login.value.dump() + program->err();
    return "";
}

std::string HomeProgramWorld::scalar(const std::string& sql, const std::vector<db::Param>& params) {
    return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
}

std::filesystem::path HomeProgramWorld::storage_root() const {
    return root / spaces::slug_for("General", space);
}

}  // namespace pelko::test
