/*
 * Brings local home projects and cloud project channels into line, in both directions. One
 * direction takes the organisation's channels one after another, finds or creates a home project
 * for each, mirrors the channel's space, and then runs the slower context and agent-config
 * follow-ups on a few threads. The other direction walks the workspace's home projects, gets each
 * a channel and pushes its context refs. A failure in one project's channel lookup, follow-up or
 * push is logged and the run goes on with the next.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "home/contexts.hpp"
#include "home/home_projects.hpp"
#include "project_agents/cloud_project_agents.hpp"
#include "spaces/spaces.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::home {

namespace {

constexpr std::string_view TARGET = "pelko_lib::home";

// The follow-ups of one run: each talks to the cloud two or three times, and four at a time keep a large
// organisation's run short without flooding the service.
constexpr std::size_t MAX_FOLLOW_UPS = 4;

// Holds its own copies of the ids, so the worker threads read nothing of the channel list. The
// title serves only the warnings.
struct FollowUp {
    std::string home_project_id;
    std::string channel_id;
    std::optional<std::string> title;
};

// A channel's title as the messages show it: Some("title"), or None.
std::string title_label(const std::optional<std::string>& title) {
    return title ? "Some(" + json::debug_quote(*title) + ")" : "None";
}

// Zero rows become nullopt, which covers both a select without a match and an insert that "on
// conflict do nothing" turned into no row.
std::optional<std::string> first_id(db::Result result) {
    if (result.rows() == 0) return std::nullopt;
    return result.text(0, 0);
}

// Each step has its own try, so a failed context sync does not keep the agent config from being
// fetched. The catches also matter because this runs on worker threads, where an escaping
// exception would end the process.
void follow_up(const db::Pool& pool, const FollowUp& item) {
    try {
        sync_context_refs(pool, item.home_project_id, item.channel_id);
    } catch (const std::exception& e) {
        log::warn(TARGET, "sync context refs for {} failed: {}", title_label(item.title), e.what());
    }
    try {
        cloud_project_agents::fetch_config(pool, item.home_project_id);
    } catch (const std::exception& e) {
        log::warn(TARGET, "fetch project agent config for {} failed: {}", title_label(item.title), e.what());
    }
}

// Runs the follow-ups in list order on up to MAX_FOLLOW_UPS threads of this call, which waits
// for all of them.
void run_follow_ups(const db::Pool& pool, const std::vector<FollowUp>& items) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each index to exactly one thread. With 6 items and 4 threads,
        // indexes 0 to 5 are worked on and each thread stops at its first index of 6 or more.
        for (std::size_t index = next++; index < items.size(); index = next++) follow_up(pool, items[index]);
    };
    // The jthread destructors join, which is the wait for the follow-ups. The vector must stay
    // declared after next and work, so that the threads end before what they refer to is
    // destroyed.
    std::vector<std::jthread> workers;
    // An empty list starts no thread, and two items start two.
    for (std::size_t count = 0; count < std::min(MAX_FOLLOW_UPS, items.size()); ++count)
        workers.emplace_back(work);
}

}  // namespace

// Tries matches from strongest to weakest: the project bound to this channel, the oldest unbound
// one with its uid, any with its uid, and last a new row. Nullopt means the channel gets no home
// project here; database errors outside the inner catches reach the caller.
std::optional<std::string> ensure_home_project_for_channel(const db::Pool& pool,
                                                           const std::string& workspace_id,
                                                           const cloud_channels::ProjectChannel& channel) {
    // No workspace condition, so the id found may belong to a home project of another workspace
    // than workspace_id.
    static constexpr std::string_view BOUND = R"(select id from home_projects where channel_id = $1)";
    static constexpr std::string_view VISIBILITY =
        R"(update home_projects set visibility = $2 where id = $1 and visibility <> $2)";
    static constexpr std::string_view UNBOUND_OF_UID =
        R"(select id from home_projects where workspace_id = $1 and project_uid = $2 and channel_id is null order by created_at limit 1)";
    static constexpr std::string_view BIND = R"(update home_projects set channel_id = $2 where id = $1)";
    static constexpr std::string_view OF_UID =
        R"(select id from home_projects where workspace_id = $1 and project_uid = $2 limit 1)";
    static constexpr std::string_view INSERT =
        R"(insert into home_projects (workspace_id, name, project_uid, channel_id, visibility) values ($1, $2, $3, $4, $5) on conflict do nothing returning id)";
    if (!channel.title) return std::nullopt;
    const std::string title(unicode::trim_white_space(*channel.title));
    if (title.empty()) return std::nullopt;

    if (const std::optional<std::string> bound =
            first_id(pool.acquire()->exec(BOUND, {db::param(channel.id)}))) {
        // A failed rename is only a warning: the binding still holds, so the id is returned and
        // the caller's further steps still run.
        try {
            converge_project_name(pool, *bound, title);
        } catch (const std::exception& e) {
            log::to_stderr("warning: converge name for " + json::debug_quote(title) + " failed: " + e.what());
        }
        if (channel.visibility) {
            try {
                pool.acquire()->exec(VISIBILITY, {db::param(*bound), db::param(*channel.visibility)});
            } catch (const std::exception&) {
                // A visibility the table does not know leaves the stored one.
            }
        }
        return bound;
    }
    if (!channel.project_uid) return std::nullopt;
    if (const std::optional<std::string> unbound = first_id(pool.acquire()->exec(
            UNBOUND_OF_UID, {db::param(workspace_id), db::param(*channel.project_uid)}))) {
        pool.acquire()->exec(BIND, {db::param(*unbound), db::param(channel.id)});
        return unbound;
    }
    const std::string uid(unicode::trim_white_space(*channel.project_uid));
    if (uid.empty()) return std::nullopt;
    // The match is returned with its channel_id unchanged. A second channel with the same uid thus
    // leads to the existing home project and not to a new one.
    if (std::optional<std::string> same =
            first_id(pool.acquire()->exec(OF_UID, {db::param(workspace_id), db::param(uid)})))
        return same;
    std::optional<std::string> inserted = first_id(pool.acquire()->exec(
        INSERT, {db::param(workspace_id), db::param(title), db::param(uid), db::param(channel.id),
                 db::param(channel.visibility.value_or("public"))}));
    // No row came back, so the insert met a conflict; the nullopt returned makes the reconcile
    // loop pass over this channel.
    if (!inserted) {
        log::debug(TARGET,
                   "home: channel {} ({}) collides with an existing local project of the same name under a "
                   "different identity — skipping",
                   json::debug_quote(title), uid);
    }
    return inserted;
}

void reconcile_project_channels(const db::Pool& pool, const std::string& workspace_id) {
    // Every channel of the workspace's organisation, also one bound in its other workspace, whose
    // home project follows the channel's title all the same.
    const cloud_channels::CacheScope organisation{cloud_channels::workspace_org_id(pool, workspace_id), {}};
    const std::vector<cloud_channels::ProjectChannel> channels =
        cloud_channels::list_project_channels(pool, organisation);
    std::vector<FollowUp> items;
    for (const cloud_channels::ProjectChannel& channel : channels) {
        std::optional<std::string> home_project_id;
        try {
            home_project_id = ensure_home_project_for_channel(pool, workspace_id, channel);
        } catch (const std::exception& e) {
            log::to_stderr("warning: reconcile project channel " + title_label(channel.title) +
                           " failed: " + e.what());
            continue;
        }
        if (!home_project_id) continue;
        cloud_channels::mirror_channel_space(pool, workspace_id, channel, title_label(channel.title));
        items.push_back({*home_project_id, channel.id, channel.title});
    }
    // Starts only after the loop, when the home projects the follow-ups name are stored, and
    // returns once all have finished.
    run_follow_ups(pool, items);
}

// Answers how many home projects got through the channel step. With three projects, one failing
// there and another failing only its context push, the answer is 2.
std::int64_t promote_projects(const db::Pool& pool, const std::string& workspace_id) {
    const workspace::Project personal =
        workspace::ensure_project(pool, workspace_id, workspace::PERSONAL_NAME, workspace::PERSONAL_SLUG);
    // Needs the personal project's id, so that project is ensured first. An exception from either
    // step ends the call before any home project is handled.
    spaces::reconcile_spaces(nullptr, pool, workspace_id, personal.id);
    std::int64_t bound = 0;
    for (const HomeProject& project : list_home_projects(pool, workspace_id)) {
        try {
            cloud_channels::ensure_project_channel_for_home(pool, project.id);
        } catch (const std::exception& e) {
            log::to_stderr("promote_projects: " + project.name + " skipped: " + full_message(e));
            continue;
        }
        // Runs only after the channel step succeeded; a failure here is logged and the project
        // still counts.
        try {
            push_context_refs(pool, project.id);
        } catch (const std::exception& e) {
            log::to_stderr("promote_projects: context push for " + project.name +
                           " failed: " + full_message(e));
        }
        ++bound;
    }
    return bound;
}

}  // namespace pelko::home
