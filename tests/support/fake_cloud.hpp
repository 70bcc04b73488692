#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "core/db.hpp"
#include "net/outcome.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/fault_walk.hpp"
#include "support/git_host.hpp"
#include "util/clock.hpp"

// A fake of the cloud service on 127.0.0.1: the account endpoints, the release gate, the audit outbox,
// transcription and publishing, with a bearer-token check. Every request is recorded
// by the underlying FakeHttp, whose routes a test may also replace one by one (a later
// route wins).
namespace pelko::test {

class FakeCloud {
public:
    explicit FakeCloud(std::uint16_t port = 0);

    FakeHttp& http() { return http_; }
    const FakeHttp& http() const { return http_; }
    std::string base_url() const { return http_.base_url(); }

    // Tokens the service accepts; while the set is empty any bearer token is accepted.
    // Every endpoint but the release gate answers 401 without an accepted token.
    void accept_tokens(std::set<std::string> tokens);
    // Forgets every token it has been shown so far, as after a reset of its sessions: each is
    // answered 401 from now on, whatever accept_tokens says; tokens it has not seen yet are not.
    void forget_tokens();

    // GET "/me": the account record.
    void set_me(nlohmann::json answer);
    // POST "/me/ensure-org": the organisation ids answered, first the canonical one.
    void set_orgs(std::vector<std::string> org_ids);
    // GET "/me/organization": the organisation's name (null when none).
    void set_org_name(std::optional<std::string> name);
    // GET "/releases/gate": the answer's JSON body, status 200.
    void set_gate(nlohmann::json answer);
    // POST "/dictation/transcribe": the transcript answered.
    void set_transcript(std::string text);
    // POST "/agent-audit/events": the answer to every batch (200 with "{}" until set; a 2xx
    // with an empty body is a valid setting), and the bodies of the batches received with an
    // accepted token, in order of arrival.
    void set_audit_answer(int status, std::string body);
    std::vector<std::string> audit_batches() const;

    // The Spaces, kept per account (the "sub" claim of the bearer token). GET "/spaces" answers
    // the account's own list, or this shared one while it has none (an empty list until set);
    // setting it drops every account's own list.
    void set_spaces(nlohmann::json spaces);
    // POST "/spaces/personal/adopt" makes the offered project the account's Personal space unless
    // it has one; POST "/spaces/general" makes a General space of the given name unless the
    // account has one. Both answer that Space and give the account a list of its own (copied from
    // the one set_spaces set), personal first and General after it. spaces_of gives the
    // account's own list, or the shared one.
    nlohmann::json spaces_of(const std::string& account) const;
    // GET "/spaces/capabilities": the grants listed (an empty list until set).
    void set_space_capabilities(nlohmann::json rows);
    // The git host of the projects, "/git/{id}/…": each Space's repository under the Space's id,
    // made the first time it is asked for.
    GitHost& git() { return *git_; }
    // POST "/channels/project" answers the channel stored for the body's "projectUid"; a uid
    // without one is answered 404.
    void set_project_channel(const std::string& project_uid, nlohmann::json channel);
    // From now on POST "/channels/project" answers every project uid with a new channel of that
    // uid, titled by the body's "name", in the Space `space_project_id`.
    void anchor_new_channels_in(const std::string& space_project_id);
    // GET "/channels" (the query "type=channel"): the project channels listed (none until set).
    void set_channel_list(nlohmann::json channels);
    // GET "/channels/{id}/messages": the page of that channel (no messages until set).
    void set_channel_page(const std::string& channel_id, nlohmann::json page);

    // ---- The channels interface: every route of it, answered by script ----
    // The answers of one route, given by its method and its path as the interface names it,
    // "{id}" standing for one segment and a query, when given, matched exactly:
    // ("GET", "/channels?type=dm"), ("POST", "/channels/{id}/messages"), ("PATCH",
    // "/channels/{id}/messages/{id}"), ("GET", "/circles/active") and so on. Each request takes
    // the next answer and the last one repeats; a script replaces the earlier one of its route
    // and wins over the fake's own answer (after the token check). A route of the interface
    // without a script answers as the fake does otherwise: 404 where it keeps no state.
    void script_channels(const std::string& method, const std::string& route,
                         std::vector<FakeResponse> answers);
    // "METHOD target" of each request to the channels interface (and of each whose path begins
    // with "//"), the target exactly as sent, in order of arrival.
    std::vector<std::string> channel_targets() const;

    // ---- Home projects: the channel's title, context refs and deletion ----
    // GET "/channels/{id}/context-refs" answers the channel's list (an empty array until set or
    // put); PUT "/channels/{id}/context-refs" replaces it with the body's "refs".
    void set_context_refs(const std::string& channel_id, nlohmann::json refs);
    nlohmann::json context_refs(const std::string& channel_id) const;
    // GET "/project-agents/{space id}" answers the agent set for the query's "projectUid", else
    // one named "Agent" without an avatar or picks.
    void set_project_agent(const std::string& project_uid, nlohmann::json agent);
    // Each context-refs and project-agents request is held back this long; the most of them
    // served at once so far.
    void set_project_request_delay(std::chrono::milliseconds delay);
    int project_requests_max_in_flight() const;
    // PUT "/channels/{id}/title": the last title received for the channel.
    std::optional<std::string> channel_title(const std::string& channel_id) const;
    // DELETE "/channels/project/{id}" answers this status for the channel (200 until set).
    void set_channel_delete_status(const std::string& channel_id, int status);
    // ---- myspace ----
    // GET "/composio/tools" answers {"tools": these} (none until set); POST
    // "/composio/tools/{slug}/execute" answers every run with this answer ({"data": null} until set).
    void set_composio_tools(nlohmann::json tools);
    void set_tool_run(FakeResponse answer);
    // ---- end myspace ----

    // The publications held, as the service would answer them ("id", "slug",
    // "updatedAt", "url"), with the project, kind and source path they were stored under.
    struct Stored {
        std::string project_id;
        std::string kind;
        std::string source_path;
        std::string html;
        nlohmann::json publication;
    };
    std::vector<Stored> publications() const;
    // Puts a publication in place as if it had been uploaded; gives its record.
    nlohmann::json add_publication(const std::string& project_id, const std::string& kind,
                                   const std::string& source_path);

    // ---- Organisation and team: the organisation interface, with the state its routes keep.
    // Every route answers 401 without an accepted token, and 404 for an id it does not hold.
    //
    // GET "/organizations/members" answers these (an empty list until set). POST
    // "/organizations/invitations" adds an entry for the body's "email" with role "member",
    // status "invited" and a new invitation_id; POST ".../{id}/resend" answers {"email"} of that
    // entry; DELETE ".../{id}" removes it and answers {}.
    void set_members(nlohmann::json members);
    nlohmann::json members() const;
    // GET "/me/invitations" answers these; POST "/me/invitations/{id}/accept" removes that one,
    // adds its organisation to the user's organisations and answers {"id": organizationId}.
    void set_my_invitations(nlohmann::json invitations);
    // GET "/me/organizations" answers these ({"id", "name"}); POST "/organizations/personal" adds
    // "org_personal_<n>" named by the body's "name" and answers {"id"}; POST
    // "/organizations/rename" answers {"name"} of the body.
    void set_my_organizations(nlohmann::json organizations);
    nlohmann::json my_organizations() const;
    // GET "/me/profile" answers this ({} until set); PATCH merges the body's keys into it and
    // answers the result. GET "/users/{id}/profile" answers the card set for that id. POST
    // "/me/name" answers {"name"} of the body.
    void set_profile(nlohmann::json profile);
    nlohmann::json profile() const;
    void set_card_profile(const std::string& workos_user_id, nlohmann::json card);
    // GET "/teams" lists the teams; POST "/teams" makes "team_<n>" of the body's "name" (slug in
    // lower case with "-" for spaces, my_role "owner"). GET "/teams/{id}/members" lists its
    // members; POST adds the body's "email" as "user_<n>" with role "member"; DELETE
    // ".../members/{userId}" removes that one. Answers {} where no record is answered.
    nlohmann::json teams() const;
    nlohmann::json team_members(const std::string& team_id) const;
    // Pictures and attachments with their type. POST "/me/avatar" keeps the body under "me"
    // with its Content-Type; GET "/users/{key}/avatar" and "/users/by-email/{key}/avatar"
    // answer what is kept under the decoded key; DELETE "/me/avatar" drops "me". POST
    // "/attachments" keeps the body with its "x-attachment-content-type" and answers 201
    // {"id": "att_<n>"}; GET "/attachments/{id}" answers it with that Content-Type.
    struct StoredFile {
        std::string bytes;
        std::string content_type;
    };
    void put_avatar(const std::string& key, StoredFile picture);
    std::optional<StoredFile> avatar(const std::string& key) const;
    void put_attachment(const std::string& id, StoredFile file);
    std::optional<StoredFile> attachment(const std::string& id) const;

    // ---- Templates (fake_cloud_templates.cpp) ----
    // GET "/templates/catalog" answers the kept cards in the order put; GET "/templates/{slug}" the
    // card of that slug; GET "/templates/{slug}/asset?path=..." the bytes kept under the decoded
    // path, 404 otherwise; GET "/templates/{slug}/package" the kept zip. POST "/templates/publish"
    // keeps the body and answers the card of the zip's template.json (400 for a body that holds
    // none), which also joins the catalog, replacing a card of the same slug.
    void put_template(nlohmann::json card);
    void put_template_asset(const std::string& slug, const std::string& path, std::string bytes);
    void put_template_package(const std::string& slug, std::string zip);
    // The bodies POST "/templates/publish" received, oldest first.
    std::vector<std::string> published_templates() const;

    // ---- Tasks and their runs: the task interface, with the state its routes keep, served from
    // the first call of serve_tasks on (until then those paths are unrouted, and the calls below
    // are not to be made). Every route
    // answers 401 without an accepted token and 404 for an id it does not hold.
    void serve_tasks();
    //
    // POST "/tasks" keeps the body's members as a new task "task_<n>" (its "id") and answers it;
    // GET "/tasks?projectUid=" lists the tasks of that uid, GET "/workspace-tasks" all of them;
    // GET, PATCH (the body's members set over the task's, nulls included) and DELETE
    // "/tasks/{id}" answer the task ({} for a delete). POST "/tasks/{id}/run" queues a run made by
    // the run creator. GET "/tasks/{id}/runs" lists a task's runs; GET "/tasks/{id}/webhook"
    // answers {"url", "secret"} and POST ".../webhook/rotate" a new secret.
    nlohmann::json add_task(nlohmann::json task);
    nlohmann::json task(const std::string& task_id) const;
    // Queues a run of the task: {"id": "run_<n>", "taskId", "state": "queued", "createdBy",
    // "triggerPayload"}; gives its id. GET "/task-runs/pending" lists the queued runs as
    // {"runId", "taskId", "state", "createdBy"}, GET "/task-runs/{id}" answers the run.
    std::string add_run(const std::string& task_id, const std::string& created_by,
                        nlohmann::json trigger_payload = nullptr);
    void set_run_creator(std::string workos_user_id);
    // POST "/task-runs/{id}/claim": the first claim of a queued run answers {"claimed": true,
    // "run": {"id", "triggerPayload"}, "task": the task} and makes it "running"; every other
    // {"claimed": false, "run": null, "task": null}. POST ".../delta" keeps the body's "result"
    // and "transcript"; POST ".../finish" sets the run's "state" to the body's "status" and keeps
    // its "result", "error" and "transcript". Both answer {}.
    nlohmann::json task_run(const std::string& run_id) const;
    // How often the run was claimed, won or not.
    int claims(const std::string& run_id) const;
    // GET "/composio-trigger-types?toolkit=" and "/composio-trigger-config?slug=" answer these
    // with the decoded query value in "toolkit" or "slug".
    void set_trigger_types(nlohmann::json types);
    void set_trigger_config(nlohmann::json config);

private:
    struct TemplateState;
    void add_template_routes();
    std::shared_ptr<TemplateState> templates_;
    struct TaskState;
    std::shared_ptr<TaskState> tasks_;
    struct TeamState;
    struct ChannelScript {
        std::string method;
        std::string route;
        std::vector<FakeResponse> answers;
        std::size_t served = 0;
    };
    // The handler that answers a request by the latest script of its route, else by `fallback`.
    FakeHandler scripted_or(FakeHandler fallback);
    std::vector<ChannelScript> channel_scripts_;
    void add_team_routes();
    std::shared_ptr<TeamState> team_;

    bool authorised(const RecordedRequest& request) const;
    // The account's list, made from the shared one on first use; the mutex must be held.
    nlohmann::json& own_spaces(const std::string& account);
    FakeResponse adopt_route(const RecordedRequest& request);
    FakeResponse general_route(const RecordedRequest& request);
    FakeResponse publications_route(const RecordedRequest& request);
    FakeResponse context_refs_route(const RecordedRequest& request, const std::string& channel_id);
    FakeResponse project_agent_route(const RecordedRequest& request);
    // Holds the request back by the project request delay, counting it in flight meanwhile.
    void hold_project_request();

    FakeHttp http_;
    mutable std::mutex mutex_;
    std::set<std::string> tokens_;
    std::set<std::string> forgotten_;
    nlohmann::json me_ = nlohmann::json::object();
    std::vector<std::string> orgs_;
    std::optional<std::string> org_name_;
    nlohmann::json gate_ = nlohmann::json::object();
    std::string transcript_;
    FakeResponse audit_answer_ = FakeResponse::json(200, "{}");
    std::vector<std::string> audit_batches_;
    std::vector<Stored> stored_;
    int next_id_ = 1;
    nlohmann::json spaces_ = nlohmann::json::array();
    std::map<std::string, nlohmann::json> account_spaces_;
    nlohmann::json space_capabilities_ = nlohmann::json::array();
    std::unique_ptr<GitHost> git_;
    std::map<std::string, nlohmann::json> project_channels_;
    std::map<std::string, nlohmann::json> channel_pages_;
    nlohmann::json channel_list_ = nlohmann::json::array();
    // Home projects.
    std::map<std::string, nlohmann::json> context_refs_;
    std::map<std::string, std::string> channel_titles_;
    std::map<std::string, int> channel_delete_status_;
    std::map<std::string, nlohmann::json> project_agents_;
    std::chrono::milliseconds project_request_delay_{0};
    int project_requests_in_flight_ = 0;
    int project_requests_max_in_flight_ = 0;
    // ---- myspace ----
    nlohmann::json composio_tools_ = nlohmann::json::array();
    FakeResponse tool_run_answer_ = FakeResponse::json(200, R"({"data": null})");
    // ---- end myspace ----
};

// The decoded segments of a request's raw path, without the leading empty one.
std::vector<std::string> path_segments(const std::string& path);

// The cloud's live stream of repository events, "GET /git/events": every connection receives
// every announcement made so far and then each new one as it is made, with a keep-alive comment
// in between. Routed on `http` when constructed, so it wins over a git host's "/git/*".
class RepoEventFeed {
public:
    explicit RepoEventFeed(FakeHttp& http);
    ~RepoEventFeed();
    RepoEventFeed(const RepoEventFeed&) = delete;
    RepoEventFeed& operator=(const RepoEventFeed&) = delete;

    void announce(const std::string& project_id);
    // The connections opened so far.
    std::size_t connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A JWT-shaped, unsigned access token whose payload carries "exp" (Unix seconds) and,
// when given, "org_id" and "sid".
std::string make_token(std::int64_t exp, const std::optional<std::string>& org_id = std::nullopt,
                       const std::string& session_id = "session_1");
// A token that stays fresh for an hour / one that has already expired.
std::string fresh_token(const std::string& tag, const std::optional<std::string>& org_id = std::nullopt);
std::string expired_token(const std::string& tag, const std::optional<std::string>& org_id = std::nullopt);

// A signed-in world for the cloud client: a private home (HOME and the XDG folders),
// the configuration gate open, file session stores inside the home, the fake cloud as
// CLOUD_URL and a fake identity provider (WORKOS_API_URL) whose refresh grant hands out
// the token set with set_refreshed_token. Environment changes last for its life.
class CloudWorld {
public:
    CloudWorld();
    ~CloudWorld();

    FakeCloud cloud;
    FakeHttp identity;
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path app_data() const;

    // Stores a session for the organisation (the unscoped one without) and makes the
    // organisation active.
    void sign_in(const std::string& access_token, const std::optional<std::string>& org_id = std::nullopt,
                 const std::string& user_id = "user_1");
    // Removes every stored session and the active-organisation pointer.
    void sign_out();

    // The next access token of the refresh grant (its refresh token is "refresh-next").
    void set_refreshed_token(const std::string& access_token, const std::string& user_id = "user_1");
    // Makes the refresh grant fail as an invalid grant.
    void refuse_refresh();
    std::size_t refresh_grants() const;

private:
    std::filesystem::path home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    mutable std::mutex mutex_;
    std::optional<std::string> next_token_;
    std::string next_user_ = "user_1";
};

// The clock of the tests that wait: its time moves only by the waits made on it.
using FakeClock = clock::ManualClock;
// Installs a clock for the scope's life and restores the system's afterwards.
using ScopedClock = clock::Scoped;

// A walk of one kind of cloud request through the table of faults (support/fault_walk.hpp):
// five units ("1" to "5"), each one call whose good answer is {"id": "unit-{n}", "n": n}, taken
// in order through units::walk as the drivers take theirs, with the fault on unit "3", once and
// then lasting. For each: the units before it arrive, and those after it unless the walk stopped
// there for a new token; the faulty unit is marked with the expected verdict and a reason that
// names no address; once the fault is gone, the marked unit (and those a 401 left untried) arrive
// and the mark goes. A fault that the call takes in itself (the resend after a 401, the wait after
// a 429) or that the client carries as it came (a NUL in an id, which is the caller's to refuse)
// leaves every unit taken and nothing marked.
struct CallWalkKind {
    // The request kind, which names the marks' owner too.
    std::string name;
    std::string method;
    // The route of every unit's request (a FakeHttp pattern, "/units/*"), and the unit a request
    // is for.
    std::string route;
    std::function<std::string(const RecordedRequest&)> unit_of;
    // Makes the unit's call; gives the answer's body.
    std::function<std::string(const std::string& unit)> call;
    // What each fault leaves of the faulty unit after one walk, once and lasting: none for taken.
    struct Expected {
        std::optional<http_client::Verdict> once;
        std::optional<http_client::Verdict> lasting;
    };
    std::map<Fault, Expected> expected;
};

// The expectations of a call with one resend after a 401, and with (or without) the cloud
// client's waits after a 429.
std::map<Fault, CallWalkKind::Expected> call_walk_expected(bool waits_on_429);

// Walks `kind` through every fault, the calls held to a 1 s limit so that a hang outlasts it.
void walk_calls(CloudWorld& world, const db::Pool& pool, const CallWalkKind& kind);

}  // namespace pelko::test
