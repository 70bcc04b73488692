/*
 * Builds the set of hooks that follows a session's events and, after a turn, brings the file index
 * in line with the project folders. Factories registered beforehand each contribute one part;
 * make_pump_sinks puts its own reconcile part ahead of theirs and folds them all into a single
 * PumpSinks whose hooks fan out to the parts in order. The reconcile step loads the thread, works
 * out which projects it covers, then sweeps each one and announces the differences through the
 * shell callbacks.
 */
#include "agent/sinks.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "util/log.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {
namespace {

void print_line(const std::string& line) { log::to_stderr(line); }

// Calls a shell callback that may be empty.
template <class F, class... A>
void call(const F& callback, A&&... args) {
    if (callback) callback(std::forward<A>(args)...);
}

// Appended to and read without a lock, so registration must not overlap with make_pump_sinks.
std::vector<SinkFactory>& sink_factories() {
    static std::vector<SinkFactory> factories;
    return factories;
}

using Parts = std::shared_ptr<const std::vector<PumpSinks>>;

// One hook that calls the same hook of every part that has it, in order; a part that throws
// stops the call there, as one sink's failure does.
template <class... A>
std::function<void(A...)> every(const Parts& parts, std::function<void(A...)> PumpSinks::*hook) {
    // The copied shared pointer keeps the parts alive as long as the hook. Arguments go on as
    // plain lvalues: forwarding them could leave the second part with a moved-from value. The
    // result is callable even when no part has the hook; it then does nothing.
    return [parts, hook](A... args) {
        for (const PumpSinks& part : *parts) {
            if (part.*hook) (part.*hook)(args...);
        }
    };
}

}  // namespace

// Reaches only sinks made afterwards, since make_pump_sinks runs the factories once and keeps
// their parts.
void add_pump_sink(SinkFactory factory) { sink_factories().push_back(std::move(factory)); }

bool is_recorded_kind(std::string_view kind) {
    static constexpr std::string_view RECORDED[] = {
        "userMessage",      "turnCompleted", "itemCompleted",    "approvalRequested",
        "approvalResolved", "questionAsked", "questionAnswered", "error",
    };
    for (std::string_view recorded : RECORDED) {
        if (kind == recorded) return true;
    }
    return false;
}

// The pointer refers into the event, so it is valid only while the event lives unchanged; null for
// anything but a completed agent message.
const std::string* completed_message(const AgentEvent& event) {
    const auto* completed = std::get_if<event::ItemCompleted>(&event.value);
    if (completed == nullptr) return nullptr;
    const auto* message = std::get_if<item::AgentMessage>(&completed->item.value);
    return message == nullptr ? nullptr : &message->text;
}

PumpSinks make_pump_sinks(db::Pool pool, ShellCallbacks callbacks, SinkOptions options) {
    std::vector<PumpSinks> parts;
    PumpSinks reconcile;
    reconcile.reconcile_after_turn = [pool, callbacks](const PumpFacts& facts) {
        reconcile_after_turn(pool, callbacks, facts.thread_id);
    };
    // First in the list, so the sweep ends before a factory's hook for the same turn runs. It logs
    // its own failures, so a failed sweep does not keep the later parts from being called.
    parts.push_back(std::move(reconcile));
    for (const SinkFactory& factory : sink_factories()) parts.push_back(factory(pool, callbacks, options));
    const Parts shared = std::make_shared<const std::vector<PumpSinks>>(std::move(parts));
    PumpSinks hooks;
    hooks.on_start = every(shared, &PumpSinks::on_start);
    hooks.reconcile_after_turn = every(shared, &PumpSinks::reconcile_after_turn);
    hooks.on_event = every(shared, &PumpSinks::on_event);
    hooks.on_end = every(shared, &PumpSinks::on_end);
    hooks.persist_mcp_status = every(shared, &PumpSinks::persist_mcp_status);
    return hooks;
}

void reconcile_after_turn(const db::Pool& pool, const ShellCallbacks& callbacks,
                          const std::string& thread_id) {
    AgentThreadRow thread;
    try {
        thread = get_thread(pool, thread_id);
    } catch (const std::exception& e) {
        print_line("reconcile: failed to load thread " + thread_id + ": " + full_message(e));
        return;
    }
    workspace::Workspace workspace;
    std::vector<workspace::Project> projects;
    try {
        if (thread.scope == "copelko") {
            if (!thread.workspace_id) throw Error("copelko thread " + thread_id + " has no workspace");
            workspace = workspace::get_workspace(pool, *thread.workspace_id);
            for (workspace::Project& project : workspace::list_projects(pool, workspace.id)) {
                // A workspace-wide thread sweeps managed projects only, while a project thread
                // below sweeps its one project whatever the mode.
                if (project.mode == workspace::ProjectMode::Managed) projects.push_back(std::move(project));
            }
        } else {
            if (!thread.project_id) throw Error("project thread " + thread_id + " has no project");
            projects.push_back(workspace::get_project(pool, *thread.project_id));
            workspace = workspace::get_workspace(pool, projects.front().workspace_id);
        }
    } catch (const std::exception& e) {
        print_line("reconcile: failed to scope thread " + thread_id + ": " + full_message(e));
        return;
    }
    for (const workspace::Project& project : projects) {
        try {
            // Removals are announced before additions. Each sweep has its own try, so a failure
            // here, even one thrown by the callback, still lets the adds sweep and the remaining
            // projects run.
            for (std::string& path : watcher::reconcile_deletes(pool, workspace, project)) {
                call(callbacks.file_removed, watcher::FileChangedEvent{project.id, std::move(path)});
            }
        } catch (const std::exception& e) {
            print_line("reconcile: project " + project.id + " failed: " + full_message(e));
        }
        try {
            for (const watcher::IndexedFile& file : watcher::reconcile_adds(pool, workspace, project)) {
                call(callbacks.file_changed, watcher::FileChangedEvent{project.id, file.rel_path});
            }
        } catch (const std::exception& e) {
            print_line("reconcile: adds sweep of " + project.id + " failed: " + full_message(e));
        }
    }
}

}  // namespace pelko::agent
