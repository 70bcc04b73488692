#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "agent/driver.hpp"
#include "capability_table/capabilities.hpp"
#include "core/db.hpp"
#include "index/watch.hpp"

// The pieces a session start assembles before it launches an engine: the sections of the
// developer instructions, the links the recent messages make to documents, attachments and
// uploads, the files behind them, the skill folders of the memory home, and the contributors
// that add the parts of higher areas.
namespace pelko::agent {

namespace fs = std::filesystem;

// ---- Developer instructions ----

// The same text as developer_instructions, under the name other runs start their own text with.
std::string base_developer_instructions(const std::string& project_name, const fs::path& root);

// At most `cap` bytes of a regular file, decoded as UTF-8 with every invalid or cut sequence
// replaced by U+FFFD; none for anything that is not a readable regular file. Reads no more
// than the cap and never waits on a pipe.
std::optional<std::string> read_capped(const fs::path& path, std::size_t cap);

inline constexpr std::size_t AGENTS_MD_CAP = 16'384;
inline constexpr std::size_t MEMORY_INDEX_CAP = 24'576;

// "## Instructions" (when AGENTS.md has text), "## Project context" and "## Memory" (with the
// MEMORY.md index when it has text) of a memory home. Writes nothing.
std::string memory_overlay(const fs::path& memory_home);

// "## Where to put what you create" for the Agent Assets folder.
std::string assets_note(const fs::path& assets);
// "## Scratch space" for the scratch folder.
std::string scratch_note(const fs::path& scratch);
// "## Durable apps" for the apps folder.
std::string durable_apps_note(const fs::path& apps);
// "## Knowledge layer" for the working folder.
std::string knowledge_layer_note(const fs::path& root);
// "## Connected external apps" of the display names, sorted; empty for no names.
std::string connected_apps_section(std::vector<std::string> names);

// ---- Links in messages ----

struct DocRef {
    std::string label;
    // Hyphenated, lower case.
    std::string project_id;
    std::string rel_path;
};

struct AttachmentRef {
    std::string label;
    // The cloud attachment id; for an upload link, the upload's path.
    std::string id;
};

struct UploadRef {
    std::string label;
    std::string rel_path;
};

inline constexpr int MESSAGE_WINDOW = 30;

// "[label](doc:<project id>/<path>)", each (project, path) once, in text order.
std::vector<DocRef> collect_doc_refs(std::string_view text);
// "[label](attachment:<id>)", each id once.
std::vector<AttachmentRef> collect_attachment_refs(std::string_view text);
// "[label](upload:uploads/<path>)", each path once.
std::vector<UploadRef> collect_upload_refs(std::string_view text);

// The texts of the thread's 30 newest messages, newest first: its local channel's, else its
// home project's cloud channel's; empty when neither or on any failure.
std::vector<std::string> recent_messages(const db::Pool& pool, const AgentThreadRow& thread);

// The folders and files pinned as the home project's context, in pinning order. A ref whose
// path is refused, whose project cannot be loaded or whose real path leaves its project's
// folder is left out.
std::vector<fs::path> resolve_context_roots(const db::Pool& pool, const AgentThreadRow& thread);

struct ResolvedDoc {
    DocRef ref;
    // None when the document is not readable on this machine.
    std::optional<fs::path> path;
};

// The documents the recent messages link to, newest message first. A path is given only for a
// document that exists in a project of `workspace_id` and whose real path stays inside that
// project's folder.
std::vector<ResolvedDoc> resolve_doc_refs(const db::Pool& pool, const AgentThreadRow& thread,
                                          const std::string& workspace_id);

struct ResolvedAttachment {
    AttachmentRef ref;
    std::optional<fs::path> path;
};

// The uploads and attachments the recent messages link to as files of the home project's
// folder: an upload as it is, an attachment reused from an earlier write or downloaded, stored
// under "uploads/", recorded in attachment_uploads and announced through `file_changed`.
// Never fails: what cannot be made present has no path.
std::vector<ResolvedAttachment> resolve_attachment_refs(
    const db::Pool& pool, const AgentThreadRow& thread,
    const std::function<void(const watcher::FileChangedEvent&)>& file_changed);

std::string curated_context_note(const std::vector<fs::path>& paths);
std::string referenced_docs_note(const std::vector<ResolvedDoc>& docs);
std::string attached_files_note(const std::vector<ResolvedAttachment>& attachments);

// Whether a metadata query on the path (following links) succeeds.
bool has_metadata(const fs::path& path);

// ---- Skills and folders of a session ----

// `<memory home>/skills` when it is a folder (a link to one counts), else nothing.
std::vector<fs::path> home_skill_dirs(const fs::path& memory_home);

// Moves "AGENTS.md" and "memory" of the older home into the new home where the new home has
// none. An entry that is one of `project_folders` or holds ".git" stays: it is a project, not
// the persona's memory. Never fails.
void migrate_brell_home(const fs::path& older_home, const fs::path& new_home,
                        const std::vector<fs::path>& project_folders);

// "brell" for the personal agent; else the memory home's parent's name when it is valid UTF-8,
// else "project-skills".
std::string skill_set_name(bool copelko, const fs::path& memory_home);

// The private per-user folder below which sessions keep their scratch folders, skill imports
// unpack and the built-in skills are written: never the shared temporary folder, where another
// local user could plant files. Created and checked on each call; throws Error when the check
// fails.
fs::path private_scratch_root();

// The thread's scratch folder: "pelko-agent-scratch/<thread id>" in this user's private
// folder, never in the shared temporary folder. Not created here.
fs::path scratch_folder(const std::string& thread_id);
// Creates the scratch folder when the private folder passes its check; never fails.
void create_scratch_folder(const fs::path& scratch);

// ---- Session contributors ----

// A folder or file the user pinned as a home project's context: `rel_path` is relative to the
// project's folder, empty for the whole project.
struct ContextPin {
    std::string project_id;
    std::string rel_path;
};

// What a session start has settled when it asks its contributors for their part.
struct SessionFacts {
    // The personal agent's session; else a project session.
    bool copelko = false;
    std::string workspace_id;
    std::optional<std::string> home_project_id;
    // Where the capabilities the session draws on are attached, most specific first.
    std::vector<capabilities::Anchor> anchors;
    // The connected apps the session may reach, none for every app; settled before the tool
    // servers and the instruction sections are asked for.
    std::optional<std::vector<std::string>> apps;
};

// The part of a session start that an area above the agent runtime owns. The area fills the
// members it answers for; an empty member gives nothing, so a start without contributors still
// runs on its own parts alone.
struct SessionContributor {
    // The memory home of the workspace's personal agent; the first contributor that fills it
    // decides. A failure fails the start.
    std::function<fs::path(const db::Pool&, const std::string& workspace_id)> personal_home;
    // Brings a managed project's folder in line before its session uses it. Never fails.
    std::function<void(const db::Pool&, const fs::path& project_folder, const std::string& workspace_id)>
        prepare_project;
    // The context pinned to a home project, in pinning order.
    std::function<std::vector<ContextPin>(const db::Pool&, const std::string& home_project_id)> context_pins;
    // The cloud channel bound to a home project; the first contributor that fills it decides.
    std::function<std::optional<std::string>(const db::Pool&, const std::string& home_project_id)>
        home_channel;
    // The teams whose capabilities reach the workspace's personal agent.
    std::function<std::vector<std::string>(const db::Pool&, const std::string& workspace_id)> trusted_teams;
    // Skill folders, after the memory home's own. Never fails.
    std::function<std::vector<fs::path>(const db::Pool&, const SessionFacts&)> skill_dirs;
    // The connected apps a project session of a home project may reach.
    std::function<std::vector<std::string>(const db::Pool&, const SessionFacts&)> apps;
    // Tool servers for the engine. Never fails: a contributor reports its own failures.
    std::function<std::vector<McpServerSpec>(const db::Pool&, const SessionFacts&)> tool_servers;
    // A section of the developer instructions, ahead of the memory home's overlay. Never fails.
    std::function<std::optional<std::string>(const SessionFacts&)> instructions;
    // Whether the workspace's sessions run sandboxed; one contributor saying so is enough.
    std::function<bool(const std::string& workspace_id)> sandboxed;
};

// Adds a contributor. Every start asks the contributors in the order they were added, which is
// the order their skill folders, tool servers and sections reach the engine. Called at
// start-up, before any session starts.
void add_session_contributor(SessionContributor contributor);
// The contributors added so far, in order.
const std::vector<SessionContributor>& session_contributors();

}  // namespace pelko::agent
