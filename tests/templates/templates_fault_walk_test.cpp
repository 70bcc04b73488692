// Every fault of the fault table on one unit among good ones, once and then lasting: the package
// download of an install, the catalog, and a task run's claim and finish. The other units arrive,
// the failed one says why without the cloud's address and arrives once the fault is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_world.hpp"
#include "agent/replier.hpp"
#include "agent/sinks.hpp"
#include "core/app.hpp"
#include "core/unit_marks.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "templates/install.hpp"
#include "templates/tasks.hpp"
#include "templates/templates.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace pelko::test {
namespace templates_fault_walk_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What a faulty answer leaves for the user: a reason, never the service's address.
void expect_readable(const std::string& reason) {
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("http://"), std::string::npos) << reason;
}

// A fault in place of the good answer while `on` holds, then the good answer; `once` turns the
// fault off after its first answer.
FakeHandler faulty(std::shared_ptr<std::atomic<bool>> on, bool once, FakeResponse bad, FakeHandler good) {
    return [on, once, bad = std::move(bad), good = std::move(good)](const RecordedRequest& request) {
        if (on->load()) {
            if (once) on->store(false);
            return bad;
        }
        return good(request);
    };
}

// A signed-in workspace whose installs land in a General Space, with three catalog packages.
class PackageWalk : public ::testing::Test {
protected:
    CloudWorld world;
    db::Pool pool = db::connect(fresh_database_url("templates_fault_walk"));
    fs::path base = temp_dir("tmpl_walk");
    std::string workspace_id = scalar(
        "insert into workspaces (name, root_path) values ('W', $1) returning id", {db::param(base.string())});
    const std::string space = uuid::random_v4();
    std::map<std::string, std::string> zips;

    PackageWalk() {
        world.sign_in(fresh_token("templates_walk"));
        world.set_refreshed_token(fresh_token("templates_walk_refreshed"));
        world.cloud.set_spaces(
            Json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
        world.cloud.anchor_new_channels_in(space);
        world.cloud.http().on("POST", "/tasks", FakeResponse::json(200, R"({"id":"task-1"})"));
        for (const std::string slug : {"alpha", "beta", "gamma"}) {
            const fs::path root = base / "packages" / slug;
            write_file(root / "template.json",
                       R"({"slug":")" + slug + R"(","name":")" + slug + R"(","version":"1.0.0"})");
            write_file(root / "content" / "notes.md", "# " + slug + "\n");
            templates::zip_dir(root, base / (slug + ".zip"));
            zips[slug] = read_file(base / (slug + ".zip"));
            world.cloud.put_template_package(slug, zips[slug]);
        }
        templates::set_package_stall(std::chrono::seconds(1));
    }
    ~PackageWalk() override { templates::set_package_stall(std::chrono::seconds(0)); }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    std::size_t projects() { return std::stoul(scalar("select count(*) from home_projects")); }
    // The install's failure, or "" when it installed.
    std::string install(const std::string& slug) {
        try {
            templates::install_from_cloud(pool, workspace_id, slug);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(PackageWalk, EachFaultOfAPackageDownloadCostsThatInstallAlone) {
    WALKS_KIND("cloud templates.package");
    FakeResponse good = FakeResponse::json(200, zips["beta"]);
    good.content_type = "application/zip";
    const auto edit = [](const std::string& zip) {
        std::string broken = zip;
        broken[broken.size() / 2] = '\0';
        broken[4] = '\0';
        return broken;
    };
    for (const FaultCase& fault : all_faults()) {
        for (const bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            const auto on = std::make_shared<std::atomic<bool>>(true);
            world.cloud.http().on(
                "GET", "/templates/beta/package",
                faulty(on, !lasting, fault_answer(fault.fault, good, edit, std::chrono::seconds(3)),
                       [good](const RecordedRequest&) { return good; }));
            const std::size_t before = projects();
            EXPECT_EQ(install("alpha"), "");
            const std::string failed = install("beta");
            EXPECT_EQ(install("gamma"), "");
            if (failed.empty()) {
                EXPECT_EQ(projects(), before + 3);
                continue;
            }
            expect_readable(failed);
            // Nothing of the failed install stands.
            EXPECT_EQ(projects(), before + 2);
            on->store(false);
            EXPECT_EQ(install("beta"), "");
            EXPECT_EQ(projects(), before + 3);
        }
    }
}

// A package is bounded by its size and by a stall, not by the time the whole transfer takes: one
// that keeps coming installs however long it takes, one that stops coming ends, and one that
// announces or sends more than the cap is refused by the one text.
TEST_F(PackageWalk, APackageIsBoundedByItsSizeAndAStallNotByItsWholeTime) {
    const std::string zip = zips["beta"];
    FakeResponse slow = FakeResponse::json(200, "");
    slow.content_type = "application/zip";
    for (std::size_t at = 0; at < zip.size(); at += zip.size() / 4 + 1)
        slow.chunks.push_back(zip.substr(at, zip.size() / 4 + 1));
    slow.chunk_delay = std::chrono::milliseconds(600);
    world.cloud.http().on("GET", "/templates/beta/package", slow);
    // The stall is 1 s; the whole transfer takes longer than that.
    EXPECT_EQ(install("beta"), "");

    // A first chunk, then nothing for longer than the stall and the client's window of speed.
    FakeResponse stalled = slow;
    stalled.chunk_delay = std::chrono::milliseconds(9000);
    world.cloud.http().on("GET", "/templates/beta/package", stalled);
    const std::string failed = install("beta");
    EXPECT_THAT(failed, ::testing::StartsWith("downloading the template package: "));
    expect_readable(failed);

    FakeResponse announced = FakeResponse::json(200, zip);
    announced.headers.emplace_back("Content-Length", std::to_string(templates::MAX_PACKAGE_BYTES + 1));
    announced.chunks = {zip};
    world.cloud.http().on("GET", "/templates/beta/package", announced);
    EXPECT_EQ(install("beta"), templates::PACKAGE_TOO_LARGE);

    FakeResponse endless = FakeResponse::json(200, "");
    endless.stream = [] { return std::optional<std::string>(std::string(1 << 20, 'x')); };
    world.cloud.http().on("GET", "/templates/beta/package", endless);
    EXPECT_EQ(install("beta"), templates::PACKAGE_TOO_LARGE);
}

TEST_F(PackageWalk, EachFaultOfTheCatalogCostsThatListingAlone) {
    // The cloud client's waits after a 429 pass on this clock.
    clock::Scoped scoped_clock{std::make_shared<clock::ManualClock>()};
    const Json card = {{"slug", "alpha"}, {"name", "Alpha"}, {"version", "1.0.0"}};
    const FakeResponse good = FakeResponse::json(200, Json::array({card}).dump());
    const auto edit = [](const std::string&) {
        return std::string(R"([{"slug":"alpha","name":12,"version":"1"}])");
    };
    for (const FaultCase& fault : all_faults()) {
        if (fault.fault == Fault::Hang) continue;  // the cloud client's own limit, walked with it
        for (const bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            const auto on = std::make_shared<std::atomic<bool>>(true);
            world.cloud.http().on("GET", "/templates/catalog",
                                  faulty(on, !lasting, fault_answer(fault.fault, good, edit),
                                         [good](const RecordedRequest&) { return good; }));
            std::string failed;
            try {
                templates::catalog();
            } catch (const std::exception& e) {
                failed = e.what();
            }
            if (!failed.empty()) expect_readable(failed);
            on->store(false);
            const std::vector<templates::TemplateCard> cards = templates::catalog();
            ASSERT_EQ(cards.size(), 1u);
            EXPECT_EQ(cards[0].slug, "alpha");
        }
    }
}

constexpr const char* ME = "user_1";

// The task runs of a signed-in organisation's project, over a replying engine; waits between
// attempts last a little real time, so a lasting fault meets several attempts.
class RunWalk : public AgentWorld {
protected:
    CloudWorld world;
    std::unique_ptr<App> app;
    std::shared_ptr<Replier> engine =
        std::make_shared<Replier>(std::vector<std::string>{}, "Report: all done.");
    std::shared_ptr<agent::AgentManager> agents;
    std::shared_ptr<clock::ManualClock> clock =
        std::make_shared<clock::ManualClock>(std::chrono::milliseconds(50));
    clock::Scoped scoped_clock{clock};
    std::string channel;
    std::mutex mutex;
    std::map<std::string, Json> finishes;

    void SetUp() override {
        AgentWorld::SetUp();
        world.sign_in(fresh_token("run_walk", "org_walk"), "org_walk");
        world.set_refreshed_token(fresh_token("run_walk_refreshed", "org_walk"));
        world.cloud.serve_tasks();
        const std::string organization = scalar(
            R"(insert into organizations (workos_org_id, name) values ('org_walk', 'Org') returning id)");
        exec("update workspaces set organization_id = $1 where id = $2",
             {db::param(organization), db::param(workspace_id)});
        channel = scalar("select gen_random_uuid()");
        exec(
            R"(insert into channel_cache (id, space_project_id, project_uid, org_id) values ($1, $2, 'uid-walk', 'org_walk'))",
            {db::param(channel), db::param(storage_id)});
        exec(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Home', 'uid-walk', $2))",
            {db::param(workspace_id), db::param(channel)});
        agents = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt),
            shell.callbacks());
        agents->set_pump_sinks(agent::make_pump_sinks(pool, agents->callbacks()));
        app = std::make_unique<App>();
        app->manage(agents);
    }

    void TearDown() override {
        for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        AgentWorld::TearDown();
    }

    std::string add_run(const std::string& name) {
        Json task = {{"name", name},
                     {"prompt", "Summarise."},
                     {"hitlMode", "auto_approve"},
                     {"spaceProjectId", storage_id},
                     {"channelId", channel}};
        return world.cloud.add_run(world.cloud.add_task(task)["id"], ME);
    }
    void handle(const std::string& run_id) {
        const Json run = world.cloud.task_run(run_id);
        tasks::on_task_run_event(
            *app, pool,
            {{"runId", run_id}, {"taskId", run["taskId"]}, {"state", "queued"}, {"createdBy", ME}});
    }
    // The run's end as the fake's own route was told it.
    std::string ended(const std::string& run_id) {
        const Json state = world.cloud.task_run(run_id)["state"];
        return state == "done" || state == "failed" ? state.get<std::string>() : "";
    }
    std::string threads_of(const std::string& run_id) {
        return scalar("select count(*) from agent_threads where task_run_id = $1", {db::param(run_id)});
    }
    std::string claims_kept(const std::string& run_id) {
        return scalar("select count(*) from task_run_claims where run_id = $1", {db::param(run_id)});
    }
};

TEST_F(RunWalk, EachFaultOfATaskReadAClaimOrAFinishCostsThatRunAlone) {
    // The walk's own edits: a NUL in an id, and a field of a wrong type, of each step's answer.
    const auto null_in_id = [](const std::string& body) {
        Json edited = Json::parse(body);
        if (edited.contains("run")) edited["run"]["id"] = std::string("run\0x", 5);
        if (edited.contains("spaceProjectId")) edited["spaceProjectId"] = std::string("a\0b", 3);
        return edited.dump();
    };
    const auto wrong_type = [](const std::string& body) {
        Json edited = Json::parse(body);
        if (edited.contains("prompt")) {
            edited["prompt"] = 12;
        } else {
            edited["claimed"] = "yes";
        }
        return edited.dump();
    };
    testing::internal::CaptureStderr();
    for (const std::string step : {"read", "claim", "finish"}) {
        for (const FaultCase& fault : all_faults()) {
            for (const bool lasting : {false, true}) {
                SCOPED_TRACE(step + " " + fault.name + (lasting ? ", lasting" : ", once"));
                const std::string first = add_run("First");
                const std::string target = add_run("Target");
                const std::string last = add_run("Last");
                const std::string task_id = world.cloud.task_run(target)["taskId"];
                const auto on = std::make_shared<std::atomic<bool>>(true);
                const bool claim = step != "finish";
                Json granted = {{"claimed", true},
                                {"run", {{"id", target}, {"triggerPayload", nullptr}}},
                                {"task", world.cloud.task(task_id)}};
                const FakeResponse good =
                    FakeResponse::json(200, step == "read" ? world.cloud.task(task_id).dump()
                                            : claim        ? granted.dump()
                                                           : "{}");
                const FakeResponse bad =
                    fault_answer(fault.fault, good, fault.fault == Fault::NulInId ? null_in_id : wrong_type,
                                 std::chrono::milliseconds(300));
                const FakeHandler answer =
                    faulty(on, !lasting, bad, [good](const RecordedRequest&) { return good; });
                const std::string route =
                    step == "read" ? "/tasks/" + task_id : "/task-runs/" + target + "/" + step;
                // Every finish of the run is kept, whatever it is answered.
                world.cloud.http().on(step == "read" ? "GET" : "POST", route,
                                      [this, answer, target, claim](const RecordedRequest& request) {
                                          if (!claim) {
                                              std::lock_guard lock(mutex);
                                              finishes[target] = Json::parse(request.body);
                                          }
                                          return answer(request);
                                      });
                handle(first);
                handle(target);
                handle(last);
                ASSERT_TRUE(eventually([&] { return ended(first) == "done" && ended(last) == "done"; }));
                if (claim) {
                    // The outcome of the read and the claim is known once the handling returns: a
                    // request that failed leaves the run queued in the cloud with no row kept and no
                    // thread, for the next event or sweep; a record that cannot be taken finishes it
                    // failed with why.
                    if (ended(target).empty() && threads_of(target) == "0") {
                        EXPECT_EQ(claims_kept(target), "0");
                        on->store(false);
                        handle(target);
                    }
                    ASSERT_TRUE(eventually([&] { return !ended(target).empty(); }));
                    if (ended(target) == "failed") {
                        EXPECT_THAT(world.cloud.task_run(target)["error"].get<std::string>(),
                                    ::testing::HasSubstr("cannot be taken"));
                    }
                } else {
                    if (lasting) {
                        // While the cloud does not take it, the run is marked with why and its claim
                        // kept; an answer the cloud gives about the run itself (404: it is gone), or
                        // one that reads as taken, ends it at once.
                        ASSERT_TRUE(eventually([&] {
                            return claims_kept(target) == "0" ||
                                   !units::marks(pool, "task runs", "org_walk").empty();
                        }));
                        for (const units::Mark& mark : units::marks(pool, "task runs", "org_walk")) {
                            EXPECT_EQ(mark.unit, target);
                            EXPECT_THAT(mark.reason, ::testing::StartsWith("finishing run " + target + ": "));
                            expect_readable(mark.reason);
                        }
                        on->store(false);
                    }
                    // Taken at last: the claim and the mark go, and the cloud has the run's outcome.
                    ASSERT_TRUE(eventually([&] {
                        return claims_kept(target) == "0" &&
                               units::marks(pool, "task runs", "org_walk").empty();
                    }));
                    std::lock_guard lock(mutex);
                    EXPECT_EQ(finishes[target]["status"], "done");
                    EXPECT_EQ(finishes[target]["result"], "Report: all done.");
                }
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace templates_fault_walk_test
}  // namespace pelko::test
