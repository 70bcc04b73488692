#include "app/lib.hpp"

#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/audit.hpp"
#include "agent/commands.hpp"
#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "agent/sinks.hpp"
#include "agent/usage.hpp"
#include "calendar/calendar_tools.hpp"
#include "calendar/commands.hpp"
#include "calendar/reminders.hpp"
#include "capabilities/catalog_tools.hpp"
#include "capabilities/commands.hpp"
#include "capabilities/skills.hpp"
#include "channels/channel_tools.hpp"
#include "channels/channels.hpp"
#include "channels/commands.hpp"
#include "channels/storage.hpp"
#include "cloud/cloud.hpp"
#include "cloud/commands.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "cloud_channels/directory_tool.hpp"
#include "cloud_channels/turns.hpp"
#include "collections/commands.hpp"
#include "collections/orphans.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/crash.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_db.hpp"
#include "core/migrations.hpp"
#include "core/notify.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/telemetry.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/paste.hpp"
#include "email/commands.hpp"
#include "email/email_tools.hpp"
#include "email/reading.hpp"
#include "email/store.hpp"
#include "engines/commands.hpp"
#include "engines/discover.hpp"
#include "engines/install_commands.hpp"
#include "engines/launch.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "gmail/gmail.hpp"
#include "google/calendar_sync.hpp"
#include "google/commands.hpp"
#include "home/commands.hpp"
#include "home/contexts.hpp"
#include "home/home_projects.hpp"
#include "home/myspace.hpp"
#include "home/myspace_commands.hpp"
#include "home/project_tools.hpp"
#include "identity/auth.hpp"
#include "identity/commands.hpp"
#include "identity/identity.hpp"
#include "inbox/commands.hpp"
#include "index/commands.hpp"
#include "index/source.hpp"
#include "index/watch.hpp"
#include "index/watcher.hpp"
#include "integrations/composio_commands.hpp"
#include "integrations/composio_session.hpp"
#include "integrations/github.hpp"
#include "mcp/commands.hpp"
#include "mcp/mcp.hpp"
#include "meetings/circles_commands.hpp"
#include "meetings/circles_hud.hpp"
#include "meetings/commands.hpp"
#include "meetings/float.hpp"
#include "meetings/meetings.hpp"
#include "meetings/note_commands.hpp"
#include "platform/keyboard.hpp"
#include "platform/process.hpp"
#include "platform/services/opener.hpp"
#include "platform/services/socket_transport.hpp"
#include "platform/shell/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/socket_client.hpp"
#include "project_agents/cloud_project_agents.hpp"
#include "project_agents/commands.hpp"
#include "project_agents/launch_scaffold.hpp"
#include "spaces/spaces.hpp"
#include "sync/blob_heal.hpp"
#include "sync/sync.hpp"
#include "team/commands.hpp"
#include "team/team.hpp"
#include "templates/install.hpp"
#include "templates/tasks.hpp"
#include "templates/template_tools.hpp"
#include "templates/templates.hpp"
#include "tools/commands.hpp"
#include "tools/mcp_native.hpp"
#include "tools/pending.hpp"
#include "tools/registrations.hpp"
#include "tools/security.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/private_dir.hpp"
#include "wiki/commands.hpp"
#include "wiki/context.hpp"
#include "wiki/focus.hpp"
#include "wiki/knowledge.hpp"
#include "wiki/reindex.hpp"
#include "workspace/commands.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/vault_migration.hpp"
#include "workspace/workspace.hpp"

namespace pelko::lib {
namespace {

constexpr std::string_view TARGET = "pelko_lib";

// The app data directory holds the database password and the instance socket: owner only.
void ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw Error("create the app data directory " + dir.string(), {error.message()});
    if (::chmod(dir.c_str(), 0700) != 0) {
        throw Error("make the app data directory private " + dir.string(), {std::strerror(errno)});
    }
}

[[noreturn]] void panic(const char* message) {
    log::to_stderr(std::string("pelko: panic: ") + message);
    std::_Exit(101);
}

gboolean on_exit_signal(gpointer) {
    runtime::quit_main_loop();
    return G_SOURCE_CONTINUE;
}

void second_launch(const std::vector<std::string>&, const std::string&) {
    // Without a display there is no window to bring back; the launch is acknowledged.
    log::info(TARGET, "single-instance: a second launch was handed to this process");
}

// Emits one front-end event; an event nobody can take is dropped.
void emit_quietly(App& app, const std::string& event, const nlohmann::ordered_json& payload = nullptr) {
    log::best_effort(TARGET, "emit " + event, [&] { app.emit(event, payload); });
}

// The agent runtime's five links to the shell.
agent::ShellCallbacks agent_shell_callbacks(App& app) {
    agent::ShellCallbacks callbacks;
    callbacks.emit = [&app](const agent::AgentEventEnvelope& envelope) {
        emit_quietly(app, agent::AGENT_EVENT, envelope.to_json());
    };
    callbacks.channels_changed = [&app] { emit_quietly(app, "channels://changed"); };
    callbacks.file_removed = [&app](const watcher::FileChangedEvent& event) {
        emit_quietly(app, "file-changed", event.to_json());
        emit_quietly(app, "doc-deleted", event.to_json());
    };
    callbacks.file_changed = [&app](const watcher::FileChangedEvent& event) {
        emit_quietly(app, "file-changed", event.to_json());
        if (watcher::is_agent_skill_path(event.rel_path)) emit_quietly(app, "capabilities://changed");
    };
    callbacks.notify = [&app](const std::string& title, const std::string& body) {
        notify::notify_if_unfocused(app, title, body);
    };
    return callbacks;
}

// The sync loops' time constants; behind the open configuration gate the settings
// PELKO_SYNC_DEBOUNCE_MS and PELKO_REPO_EVENTS_IDLE_MS shorten them, so end-to-end runs do not
// wait half a minute for each change.
std::chrono::milliseconds setting_ms(const char* name, std::chrono::milliseconds fallback) {
    std::optional<std::string> value = config::config_env(name);
    if (!value) return fallback;
    try {
        return std::chrono::milliseconds(std::stoll(*value));
    } catch (const std::exception&) {
        return fallback;
    }
}

sync::SchedulerTiming sync_timing() {
    sync::SchedulerTiming timing;
    timing.debounce = setting_ms("PELKO_SYNC_DEBOUNCE_MS", timing.debounce);
    return timing;
}

// What start-up asks of the world beyond this machine: the release gate, the signed-in account's
// sync with the cloud and the chosen engine's managed install. Never fails.
void reach_beyond_this_machine(App& app) {
    diagnostics::enforce_min_version(app);
    runtime::spawn([] { identity::boot_sync_identity(); });
    if (auto manager = app.try_state<agent::AgentManager>())
        runtime::spawn([manager] { engines::startup_install(*manager); });
}

google::SyncLoopTiming google_sync_timing() {
    google::SyncLoopTiming timing;
    timing.period = setting_ms("PELKO_GOOGLE_SYNC_PERIOD_MS", timing.period);
    return timing;
}

// Behind the open gate PELKO_REMINDERS_PERIOD_MS shortens the reminder check, so an end-to-end run
// sees a reminder without waiting half a minute.
reminders::Timing reminder_timing() {
    reminders::Timing timing;
    timing.period = setting_ms("PELKO_REMINDERS_PERIOD_MS", timing.period);
    return timing;
}

email::SyncLoopTiming email_sync_timing() {
    email::SyncLoopTiming timing;
    timing.period = setting_ms("PELKO_EMAIL_SYNC_PERIOD_MS", timing.period);
    return timing;
}

sync::RepoEventsTiming repo_events_timing() {
    sync::RepoEventsTiming timing;
    timing.idle = setting_ms("PELKO_REPO_EVENTS_IDLE_MS", timing.idle);
    return timing;
}

}  // namespace

void connect_areas() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Sign-in and the identity mirror learn the account's organisations from the
        // organisation module's cloud calls.
        auth::set_org_directory({team::ensure_org_of_one, team::active_org_name});
        // The identity mirror records the session's organisation in the workspace registry.
        identity::set_organization_mirror(workspace::ensure_organization);
        // Every call of the front end reaches only the signed-in organisation's rows, whatever
        // command names them.
        ipc::set_guard(workspace::require_signed_in_arguments);
        // The mail store reaches Gmail through the driver of each account, with a fresh token.
        email::set_driver_factory(
            [](const std::string& account) { return gmail::GmailDriver::for_account(account).handle(); });
        // The workspace commands answer the index's rows, the wiki's re-index and the Spaces.
        workspace::set_project_content({
            .list_files =
                [](const db::Pool& pool, const std::string& project_id) {
                    return json::array_of(watcher::list_files(pool, project_id));
                },
            .reindex = wiki::reindex,
            .reconcile_spaces =
                [](App* app, const db::Pool& pool, const std::string& workspace_id,
                   const std::string& wiki_project_id) {
                    return json::array_of(spaces::reconcile_spaces(app, pool, workspace_id, wiki_project_id));
                },
        });
        // After the watcher's commits the sync scheduler marks the project for a push, and the
        // start-up reconciliation finishes a pull a kill cut off and heals its offloaded files.
        watcher::add_commit_observer({.committed = sync::touch,
                                      .left_by_a_kill = sync::finish_left_pull,
                                      .reconciled = blobs::reconcile_pointers});
        // A collection's members lose the values of fields its new schema no longer has.
        watcher::add_commit_observer({.schema_indexed = collections::reconcile_orphans});
        // The engines' drivers, found on this machine when the agent runtime discovers them.
        agent::DriverRegistry::set_discovery(agent::discover_engines);
        // The cards and questions the tool server holds waiting, and its approval gate's mode.
        agent::set_tool_server_hooks({mcp_native::resolve_approval, mcp_native::resolve_question,
                                      mcp_native::cancel_question, mcp_native::set_mode_override});
        // The folder a home project's agent threads work in, and the Space of a home project's
        // tasks, are those of its storage project, which the channels area finds.
        const auto storage_project_id = [](const db::Pool& pool, const std::string& home_project_id) {
            return channels::wiki_project_for_home_project(pool, home_project_id).id;
        };
        agent::set_storage_project_lookup(storage_project_id);
        workspace::set_home_storage_lookup(storage_project_id);
        // The pumps' sinks, called in this order: the local channel reply, the cloud channel
        // turn, the task run, then the tool servers' start-up state.
        agent::add_pump_sink(channels::reply_sink);
        agent::add_pump_sink(cloud_channels::turn_sink);
        agent::add_pump_sink(tasks::run_sink);
        agent::add_pump_sink(mcp::status_sink);
        // The channel event stream reconciles home projects when the channel list changes and
        // hands task runs to the scheduled tasks.
        cloud_channels::set_stream_hooks({.reconcile_project_channels = home::reconcile_project_channels,
                                          .on_task_run_event = tasks::on_task_run_event,
                                          .maybe_sweep_pending_runs = tasks::maybe_sweep_pending_runs});
        // A cloud channel turn's instructions carry the channel section and the project agent's
        // name, which the channels and the project agents own.
        cloud_channels::set_turn_hooks(
            {.channel_block =
                 [](const std::string& channel_id, const std::filesystem::path& storage_root,
                    const std::optional<std::string>& agent_name,
                    const std::optional<std::string>& project_name) {
                     return channels::channel_block_as(channel_id, storage_root, channels::Humans::Several,
                                                       agent_name, project_name);
                 },
             .agent_name =
                 [](const db::Pool& pool, const std::string& home_project_id) {
                     return std::optional<std::string>(
                         cloud_project_agents::config_or_default(pool, home_project_id).name);
                 }});
        // Native MCP tools: each area adds its tool group to the tool server's router.
        calendar::register_tools();
        capabilities::register_tools();
        cloud_channels::register_tools();
        channels::register_tools();
        email::register_tools();
        email::register_send_tools();
        home::register_tools();
        templates::register_tools();
        // The session start asks each area for its part; the order here is the order in which
        // their skill folders, tool servers and instruction sections reach the engine.
        agent::add_session_contributor(skills::session_contributor());
        agent::add_session_contributor(home::session_contributor());
        agent::add_session_contributor(mcp::session_contributor());
        agent::add_session_contributor(composio::session_contributor());
        // The tool server's posture decides whether a workspace's sessions run sandboxed.
        agent::SessionContributor posture;
        posture.sandboxed = [](const std::string& workspace_id) {
            return security::effective_for_workspace(workspace_id).posture ==
                   security::SecurityPosture::Sandboxed;
        };
        agent::add_session_contributor(std::move(posture));
        // Sync presents the GitHub connection's installation tokens to a GitHub remote.
        sync::set_github_tokens({github::installation_token, github::invalidate_active_token});
        // Onboarding asks the agent runtime which engines are available and chosen.
        team::set_engine_setup_source(agent::onboarding_engine_setup);
        // Opening a workspace seeds the home project "general" when it has no home project.
        wiki::add_workspace_seed(home::ensure_general_home_project);
        // The wiki finds a home project's storage project through its channel and Space.
        wiki::set_storage_lookup(channels::wiki_project_for_home_project);
        // The knowledge layer's nightly task is created through the cloud's tasks.
        knowledge::set_task_creator(tasks::create);
        // The fallback scaffold renames and finds the home project, names its app and makes its
        // starter tasks through the home projects and the cloud's tasks.
        launch_scaffold::set_neighbours({
            .rename_home_project =
                [](const db::Pool& pool, const std::string& home_project_id, const std::string& name) {
                    home::rename_home_project(pool, home_project_id, name);
                },
            .resolve_home_project_folder = myspace::resolve_home_project_folder,
            .app_slug = myspace::slugify,
            .list_tasks = tasks::list,
            .create_task = tasks::create,
            .emit_tasks_changed = tasks::emit_tasks_changed,
        });
    });
}

std::shared_ptr<const ipc::Registry> build_registry() {
    auto registry = std::make_shared<ipc::Registry>();
    core::register_commands(*registry);
    identity::register_commands(*registry);
    cloud::register_commands(*registry);
    workspace::register_commands(*registry);
    source::register_commands(*registry);
    wiki::register_commands(*registry);
    channels::register_storage_commands(*registry);
    capabilities::register_commands(*registry);
    collections::register_commands(*registry);
    myspace::register_commands(*registry);
    agent::register_commands(*registry);
    engines::register_commands(*registry);
    tools::register_commands(*registry);
    engines::register_install_commands(*registry);
    sync::register_commands(*registry);
    mcp::register_commands(*registry);
    channels::register_commands(*registry);
    home::register_commands(*registry);
    inbox::register_commands(*registry);
    team::register_commands(*registry);
    cloud_channels::register_commands(*registry);
    cloud_project_agents::register_commands(*registry);
    launch_scaffold::register_launch_scaffold_commands(*registry);
    tasks::register_heartbeat_commands(*registry);
    templates::register_commands(*registry);
    tasks::register_task_commands(*registry);
    google::register_commands(*registry);
    calendar::register_commands(*registry);
    dictation::commands::register_commands(*registry);
    meetings::commands::register_commands(*registry);
    meetings::note_commands::register_commands(*registry);
    circles_commands::register_commands(*registry);
    email::register_commands(*registry);
    email::register_read_commands(*registry);
    composio::register_commands(*registry);
    github::register_commands(*registry);
    return registry;
}

namespace {

// How long the start's background work waits for the first answer when no command comes (headless,
// or a client not there yet): it then begins as good as at once.
constexpr auto BACKGROUND_WAITS_FOR_FIRST_ANSWER = std::chrono::milliseconds(300);

// The loops that only work in the background, and the watch of the session's workspace, started
// from one task: each loop takes a thread of its own, and making one takes about a tenth of a
// millisecond that the first answer need not wait for. None of them is asked anything by a command.
void start_background_work(App& app, const db::Pool& main, const db::Pool& background) {
    // A crash or restart of the database server under the running program may have taken index
    // rows along that were written after the files: they are caught up as a start catches up.
    db::on_sessions_lost([&app, background] {
        runtime::spawn([&app, background] { watcher::catch_up_after_server_loss(app, background); });
    });
    usage::spawn_flusher(background);
    audit::spawn_flusher(background);
    sync::start_repo_events(repo_events_timing());
    cloud_channels::start_sse_loop(app, background);
    google::start_sync_loop(app, background, google_sync_timing());
    runtime::spawn([&app, background] { reminders::reminder_loop(app, background, reminder_timing()); });
    email::start_sync_loop(app, background, email_sync_timing());
    // Signed in, the organisation's workspace on this machine is watched from the start, headless too,
    // so what changed while the program was stopped is committed without waiting for a client.
    log::best_effort(TARGET, "open the session's workspace",
                     [&] { wiki::open_session_workspace(app, main, background); });
    runtime::spawn([&app, background] {
        log::best_effort(TARGET, "catch up the other workspaces",
                         [&] { wiki::catch_up_other_workspaces(app, background); });
    });
}

// At the exit, once no command is served and the engines and the sync loop have stopped: whether
// the run leaves nothing for the next start's settling and personal rename, asked on a connection
// that keeps the tables it read locked against every writer until the server's shutdown ends it.
// Detached workers may still be running; one that writes after the answer waits for the lock and
// is ended with the server. A writer holding the lock past the time-out, or a failed read, counts
// as something left.
std::optional<db::Lease> hold_nothing_for_the_start(const db::Pool& main) {
    try {
        db::Lease lease = main.acquire();
        lease->exec("begin");
        lease->exec("set local lock_timeout = '1s'");
        lease->exec(
            "lock table agent_threads, messages, task_run_claims, template_installs, home_project_renames, "
            "projects in share mode");
        // What the settling at the start looks for, of every organisation, and the projects of the
        // start's personal rename.
        const db::Result left = lease->exec(fmt::format(
            "select exists (select 1 from agent_threads where status = 'running') or "
            "exists (select 1 from messages where state = 'working') or "
            "exists (select 1 from task_run_claims) or exists (select 1 from template_installs) or "
            "exists (select 1 from home_project_renames) or "
            "exists (select 1 from projects p where {})",
            vault_migration::WIKI_PROJECT));
        if (!left.boolean(0, 0)) return lease;
        lease->exec("rollback");
    } catch (const std::exception& e) {
        log::to_stderr("warning: exit: could not tell whether work is left: " + full_message(e));
    }
    return std::nullopt;
}

}  // namespace

Started setup(App& app, embedded_db::Bootstrap bootstrap, std::shared_future<void> first_answer) {
    if (bootstrap.server) app.manage<embedded_db::EmbeddedDb>(bootstrap.server);
    // Before anything can send: every request to the cloud is held to the organisation of its
    // token, by the registry's account of whose row each id it names is.
    cloud::set_id_owners([pool = bootstrap.main](const std::vector<std::string>& ids) {
        return workspace::id_owners(pool, ids);
    });
    // Set before any task that emits events through it is spawned.
    notify::set_app(&app);
    auto manager = std::make_shared<agent::AgentManager>(bootstrap.main, agent::DriverRegistry::discover(),
                                                         agent_shell_callbacks(app));
    manager->set_pump_sinks(agent::make_pump_sinks(bootstrap.main, manager->callbacks()));
    // Behind the open gate PELKO_AGENT_IDLE_MS shortens the wait before an idle engine is ended,
    // so an end-to-end run sees it go.
    manager->set_idle_limit(setting_ms("PELKO_AGENT_IDLE_MS", agent::SESSION_IDLE_LIMIT));
    // No session of this run exists yet: no command is answered before this settling ends (they
    // reach the main loop, which runs only after it), and the background work that can start an
    // agent turn of its own (a task run the cloud hands out) starts after it. So whatever is
    // still working was left by a run that was killed or crashed. It is the first of the start's
    // steps to wait on the database, and it waits while the rest of the start goes on beside it.
    auto settling = std::make_shared<std::promise<void>>();
    std::future<void> settled = settling->get_future();
    // The background work finds everything below managed: it starts once this setup has ended.
    auto set_up = std::make_shared<std::promise<void>>();
    auto background_starting = std::make_shared<std::promise<void>>();
    std::shared_future<void> background_started = background_starting->get_future().share();
    runtime::spawn([&app, manager, main = bootstrap.main, background = bootstrap.background, settling,
                    nothing_to_settle = bootstrap.nothing_for_the_start, first_answer, background_starting,
                    background_started, set_up_done = set_up->get_future().share()] {
        // A database known to hold nothing left working (see hold_nothing_for_the_start) spares
        // the start these reads, each of a table the new server connection has not read yet.
        if (!nothing_to_settle) {
            log::best_effort(TARGET, "settle interrupted agent threads",
                             [&] { manager->settle_interrupted_threads(); });
            log::best_effort(TARGET, "settle interrupted channel replies",
                             [&] { channels::settle_interrupted_replies(main, manager->callbacks()); });
            // Both read what is left before any command is answered and before any run of this
            // start can be claimed, and do the rest on a task of their own.
            log::best_effort(TARGET, "settle interrupted task runs",
                             [&] { tasks::settle_interrupted_runs(main); });
            log::best_effort(TARGET, "remove interrupted template installs",
                             [&] { templates::settle_interrupted_installs(main); });
            // The folder of a rename a kill cut is where the catch-up of the background work
            // will look: the refs and the name follow it first.
            log::best_effort(TARGET, "finish interrupted project renames",
                             [&] { home::finish_interrupted_renames(main); });
        }
        // Its channel precedes every command and every change of the watchers, which would
        // otherwise be dropped; its first look for projects waiting for a push comes with the rest
        // of the background work.
        sync::start_scheduler(app, background, sync_timing(), background_started);
        settling->set_value();
        set_up_done.wait();
        // What follows opens connections, each with a password handshake, and reads tables no
        // connection has read yet: on two cores that work took the first answer milliseconds
        // later. The first answer asks none of it.
        first_answer.wait_for(BACKGROUND_WAITS_FOR_FIRST_ANSWER);
        main.open_rest_of_minimum();
        background_starting->set_value();
        start_background_work(app, main, background);
    });
    app.manage(std::make_shared<BgPool>(BgPool{bootstrap.background}));
    app.manage(std::make_shared<source::SourceWatcherRegistry>());
    app.manage(std::make_shared<watcher::WatcherRegistry>());
    // The account's mirror reads the keychain, which loads its library and reaches for the session
    // bus, and writes a row that no first answer reads: it waits for that answer, as the background
    // work does, rather than take a processor from it.
    runtime::spawn_blocking([background = bootstrap.background, first_answer] {
        first_answer.wait_for(BACKGROUND_WAITS_FOR_FIRST_ANSWER);
        try {
            identity::ensure_local_identity_in(background);
        } catch (const std::exception& e) {
            log::to_stderr("warning: boot local identity: " + full_message(e));
        }
    });
    // A cluster made before its password verifier took the program's count of rounds gets it once,
    // on a connection the background work opens anyway; the start's own connection paid the old
    // count already, and the first answer waits for none of it.
    if (bootstrap.server && !bootstrap.server->created_cluster()) {
        runtime::spawn_blocking([server = bootstrap.server, background = bootstrap.background, first_answer] {
            first_answer.wait_for(BACKGROUND_WAITS_FOR_FIRST_ANSWER);
            log::best_effort(TARGET, "lower the rounds of the database password's verifier",
                             [&] { server->settle_verifier(background); });
        });
    }
    // Before any session can write its own files there.
    log::best_effort(TARGET, "clear stale session files", [] {
        private_dir::clear_stale(private_dir::runtime_dir(paths::app_data_dir() / "run"));
    });
    manager->set_project_agent_config(
        [](const db::Pool& pool,
           const std::string& home_project_id) -> std::optional<agent::ProjectAgentDefaults> {
            auto config = cloud_project_agents::cached_config(pool, home_project_id);
            if (!config) return std::nullopt;
            return agent::ProjectAgentDefaults{config->default_driver, config->default_model,
                                               config->default_mode};
        });
    app.manage(std::move(manager));
    mcp_native::start(bootstrap.main, app);
    app.manage(std::make_shared<AppState>(AppState{bootstrap.main}));
    app.manage(std::make_shared<focus::FocusStore>());
    set_up->set_value();
    return Started{std::move(settled), std::move(background_started)};
}

int run(int argc, char** argv) {
    // Read before any thread starts, since it changes the environment.
    auto handed_over = embedded_db::take_handed_over();
    connect_areas();
    std::vector<std::string> args(argv + 1, argv + argc);
    crash::install_panic_hook();
    [[maybe_unused]] auto crash_reporting = telemetry::init();

    // With a display (and without --headless) the program opens its window; the fatal
    // start-up error then shows a dialog.
    bool headless =
        std::find(args.begin(), args.end(), "--headless") != args.end() || !shell::display_available();
    if (!headless) {
        opener::set_current(std::make_shared<opener::DesktopOpener>());
        crash::set_fatal_dialog(shell::fatal_dialog);
        diagnostics::set_update_dialog(shell::message_dialog);
    }

    // Configuration: the gate is read before any .env file, so a file cannot open it.
    if (config::env_overrides_allowed()) config::load_dotenv();
    std::string client_id = config::workos_client_id();
    std::string cloud_url = config::cloud_base_url();
    if (config::production_guard(client_id, cloud_url) == config::Guard::Refused) {
        crash::fatal_boot_error("Tavlin refused to start.", config::refusal_detail(client_id, cloud_url));
    }
    log::to_stderr(fmt::format("pelko: config: cloud={} (env overrides {})", config::cloud_base_url(),
                               config::env_overrides_allowed() ? "on" : "off"));

    auto app_data = paths::try_app_data_dir();
    if (!app_data) panic("could not resolve the app data directory");

    // One process per user: the lock is taken before the database step, so a second
    // launch never touches the first one's server.
    std::unique_ptr<socket_transport::Server> server;
    std::optional<single_instance::Lock> lock;
    // The `tavlin` command may have taken the lock and started the server already.
    std::optional<embedded_db::EarlyStart> early;
    try {
        ensure_private_dir(*app_data);
        if (handed_over) early = embedded_db::adopt_early(*handed_over, paths::instance_lock_path(*app_data));
        if (!early) lock = single_instance::Lock::try_acquire(paths::instance_lock_path(*app_data));
        if (!early && !lock) {
            char cwd[4096];
            std::string directory = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
            if (!socket_transport::hand_over_launch(paths::instance_socket_path(*app_data), args,
                                                    directory)) {
                log::to_stderr("pelko: another Tavlin holds the instance lock but did not answer");
            }
            return 0;
        }
        server = socket_transport::Server::bind(paths::instance_socket_path(*app_data));
    } catch (const std::exception& e) {
        crash::fatal_boot_error("Tavlin could not start its single-instance guard.", full_message(e));
    }
    // Before the start's threads and allocations, while a copy of this process is small: whatever
    // ends this run, the engines' process groups, and what their tools started, end with it. The
    // lock is held, so what a run before this one left of its work ends too.
    process::start_group_guardian(*app_data);

    if (auto logs = paths::log_dir()) {
        try {
            log::install_file_sink(*logs);
        } catch (const std::exception& e) {
            log::to_stderr("warning: open the log file: " + full_message(e));
        }
    }

    // The database's start leaves this thread waiting for the server and its first connection
    // for tens of milliseconds; the steps that need no database (the database client's first use
    // of OpenSSL, the migrations' checksums, the command table) run beside it instead of after it.
    auto beside_database = std::async(std::launch::async, [] {
        db::prepare_client();
        migrations::embedded();
        dictation::engine::route_transcribe_log();
        return build_registry();
    });
    embedded_db::Bootstrap bootstrap;
    try {
        embedded_db::ConnectOptions options;
        if (early) options.early = early->server;
        // Until the background work starts, the start borrows one connection at a time; the main
        // pool's second one waits for it (see open_rest_of_minimum in the setup hook).
        options.hold_rest_of_main_pool = true;
        bootstrap = embedded_db::connect(*app_data, options);
    } catch (const std::exception& e) {
        server.reset();
        // The fatal path ends the process, so the steps beside finish first.
        beside_database.wait();
        crash::fatal_boot_error("The local database failed to start.", full_message(e));
    }
    vault_migration::run(bootstrap.main, bootstrap.nothing_for_the_start);

    auto app = std::make_unique<App>();
    // The shell's plugins come before the setup hook. With the desktop the global shortcuts are X11
    // key grabs; without it (or without an X server) they are the headless ones that refuse every
    // registration.
    std::shared_ptr<keyboard::GlobalShortcuts> shortcuts = headless ? nullptr : keyboard::x11_shortcuts();
    app->manage(shortcuts ? shortcuts : keyboard::headless_shortcuts());
    auto dispatcher = std::make_shared<ipc::Dispatcher>(*app, beside_database.get());
    auto embedded = bootstrap.server;
    const db::Pool main_pool = bootstrap.main;
    const std::string schema = bootstrap.schema;
    // The background work of the start waits for the first answer (or a moment, without one).
    auto answering = std::make_shared<std::promise<void>>();
    dispatcher->after_first_answer([answering] { answering->set_value(); });
    Started started = setup(*app, std::move(bootstrap), answering->get_future().share());
    std::shared_future<void> interrupted_work_settled = started.settled.share();
    // Their start-up sweeps query the database with the background work, after the first answer;
    // the recovery of a recording cut off waits only for the settling.
    dictation::init(*app, started.background);
    meetings::init(*app, interrupted_work_settled, started.background);
    // The recording bar and the circle's panel exist before their first show, without holding up
    // the start. Without a display there are no panels by design, which is said once here rather
    // than as each panel's failure.
    runtime::post_main_after(std::chrono::seconds(3), [app = app.get()] {
        if (app->windows().without_display()) {
            log::info(TARGET,
                      "no display: panels (the meeting floating bar, the circle HUD, the dictation pill) "
                      "are not opened");
            return;
        }
        meetings::float_bar::preload(*app);
        circles_hud::preload(*app);
    });
    // The first answer needs nothing of the cloud: the release gate and the rest that reach it
    // wait for it, so none of them, a name lookup included, holds it up.
    dispatcher->after_first_answer([app = app.get()] { reach_beyond_this_machine(*app); });
    // The user's login shell is asked for its PATH once, for every engine and tool server this
    // run starts. It waits for the first answer too: a shell that reads its profile takes the
    // machine's time from the database's start, and whoever needs the PATH before it is read
    // waits for the one reading under way.
    dispatcher->after_first_answer([] { runtime::spawn_blocking([] { agent::prewarm_agent_path(); }); });
    // The model check's log routing waits for the first answer: no step before a recording
    // needs it.
    dispatcher->after_first_answer(
        [] { runtime::spawn_blocking([] { dictation::engine::init_transcribe_backend(); }); });

    g_unix_signal_add(SIGTERM, on_exit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_exit_signal, nullptr);
    std::unique_ptr<shell::Desktop> desktop;
    if (!headless) {
        try {
            desktop = shell::Desktop::start(*app, dispatcher, args);
        } catch (const std::exception& e) {
            log::to_stderr("warning: open the main window: " + full_message(e));
        }
    }
    socket_transport::LaunchHandler on_launch = second_launch;
    if (desktop) {
        on_launch = [&desktop](const std::vector<std::string>& launch, const std::string& cwd) {
            desktop->second_launch(launch, cwd);
        };
    }
    // A restart asked for by dictation's settings ends the loop through the same exit path.
    bool restart_headless = false;
    dictation::commands::set_relaunch([&desktop, &restart_headless] {
        if (desktop) {
            desktop->request_restart();
            return;
        }
        restart_headless = true;
        runtime::quit_main_loop();
    });
    // The socket takes connections and reads their requests while the settling ends; what they
    // ask reaches the main loop, which runs once it has.
    server->serve(*app, dispatcher, on_launch);
    interrupted_work_settled.wait();
    runtime::run_main_loop();
    // A quit that came between a paste's Control press and its release would leave Control held
    // in the X server until the next start: it is let go of first.
    dictation::paste::release_keys_left_held();

    // The exit path: the engines go first, with their process groups and their session files,
    // while the tool server they reach still answers; changes still waiting for their cycle get
    // one while the database runs, and the sync loop lets go of the database (a push cut short
    // runs at the next start), then serving stops, then the database within its time-out.
    if (auto manager = app->try_state<agent::AgentManager>())
        manager->end_all_sessions(std::chrono::seconds(5));
    sync::flush_all_blocking(std::chrono::seconds(3));
    sync::stop_scheduler(std::chrono::seconds(5));
    server->stop();
    // Held across the shutdown, which ends its connection; the process exits without returning it.
    std::optional<db::Lease> nothing_for_the_start;
    if (embedded) {
        nothing_for_the_start = hold_nothing_for_the_start(main_pool);
        embedded->shutdown_blocking(std::chrono::seconds(10));
        if (nothing_for_the_start) {
            embedded_db::record_clean_exit(paths::app_data_dir(), schema);
        } else {
            embedded_db::forget_clean_exit(paths::app_data_dir());
        }
    }
    // Last of the work: what is left of the engines' groups and their tools' processes ends now,
    // and the guardian, a child of this image, is reaped before a restart replaces the image.
    process::stop_group_guardian();
    // A restart asked for by the front end starts the program anew from here.
    int code = desktop ? desktop->finish(argv) : (restart_headless ? shell::restart_program(argv) : 0);
    std::fflush(nullptr);
    // Detached workers may still hold state; end without running static destructors under them.
    std::_Exit(code);
}

}  // namespace pelko::lib
