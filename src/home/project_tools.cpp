/*
 * Lets an agent rename its Home project, set its own identity, curate the project's context refs
 * and refresh a published page. A call runs through an argument record that reads the JSON, then a
 * body that finds the project, checks it against the session's workspace, validates the rest and
 * hands over to the home, agent or publication code. Bad arguments leave as the failure that
 * invalid builds, before anything is changed. Renames and identity changes are followed by an
 * event for the windows. The registration at the end adds these routes, together with the
 * interface and Desk ones, to the tool router.
 */
#include "home/project_tools.hpp"

#include "agent/agent.hpp"
#include "agent/manager.hpp"
#include "channels/storage.hpp"
#include "cloud/publications.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "home/contexts.hpp"
#include "home/home_projects.hpp"
#include "home/myspace.hpp"
#include "index/source.hpp"
#include "project_agents/cloud_project_agents.hpp"
#include "tools/registrations.hpp"
#include "tools/tool_params.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_native {

namespace {

// Counted in code points after trimming, not in bytes: 120 times "é" is 240 bytes in UTF-8 and
// still passes.
constexpr std::size_t MAX_NAME_CHARS = 120;

// The line break is part of the text the agent reads. The other records write the sentence out
// themselves, because their breaks fall elsewhere.
constexpr std::string_view HOME_ID_OF_SESSION_TAIL =
    "If\ngiven, it must be the Home project's `id`, NOT the channel id.";

// An omitted home_project_id is read as an empty string, which stands for the project of the
// current session.
struct ProjectRename {
    std::string home_project_id;
    std::string name;

    // The values fill the members by position. Both are strings, so a swapped pair would still
    // compile.
    static ProjectRename read(const json::Json& arguments) {
        const params::Reader reader(arguments);
        return {reader.text_or("home_project_id", ""), reader.required<std::string>("name")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // A local static is built once, on the first call, and later calls return the same shared
        // object.
        static const auto cached = shared_schema(SchemaRecord{
            "ProjectRename",
            std::nullopt,
            {params::text_field(
                 "home_project_id",
                 "The Home project to rename. Optional — OMIT it to rename the CURRENT session's project. " +
                     std::string(HOME_ID_OF_SESSION_TAIL)),
             required_text("name",
                           "The new name — normalized to a lowercase-dash slug, so propose a slug-shaped "
                           "name directly\n(e.g. \"beta-launch\"). Short and concrete.")},
            {}});
        return cached;
    }
};

// An optional that stays empty means "leave the stored setting alone", which is why the three
// defaults are not read as empty strings. The name has no such state and has to be sent every
// time.
struct SetIdentity {
    std::string home_project_id;
    std::string name;
    std::optional<std::string> default_driver;
    std::optional<std::string> default_model;
    std::optional<std::string> default_mode;

    static SetIdentity read(const json::Json& arguments) {
        // Again filled by position: the three optionals have one type, so their order here must
        // stay that of the members.
        const params::Reader reader(arguments);
        return {reader.text_or("home_project_id", ""), reader.required<std::string>("name"),
                reader.nullable<std::string>("default_driver"), reader.nullable<std::string>("default_model"),
                reader.nullable<std::string>("default_mode")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "SetIdentity",
            std::nullopt,
            {params::text_field("home_project_id",
                                "The Home project you are setting up. Optional — OMIT it to use the CURRENT "
                                "session's\nproject (the normal case). If given, it must be the Home "
                                "project's `id`, NOT the channel id."),
             required_text("name", "Your own display name for this project (e.g. \"Atlas\")."),
             nullable_text("default_driver",
                           "Default engine for new sessions: \"codex\" or \"claudeCode\". Omit to leave "
                           "unchanged — the\nuser's own default applies. Never guess."),
             nullable_text("default_model",
                           "Default model id for new sessions. Omit to leave unchanged (the engine's own "
                           "default\napplies). Model ids are engine-specific — only set this together with "
                           "default_driver, and\nonly if the user asked for a specific model. Never guess."),
             nullable_text("default_mode",
                           "Default collaboration mode: \"ask\", \"plan\", or \"autoAccept\" (never "
                           "\"bypass\"; omit to keep).")},
            {}});
        return cached;
    }
};

// Two different projects are named here: home_project_id is the Home project whose scope grows,
// and project_id is the storage project that holds the doc or folder.
struct ProjectAddContext {
    std::string home_project_id;
    std::string project_id;
    std::string rel_path;
    std::string kind;

    static ProjectAddContext read(const json::Json& arguments) {
        // Four strings in a row, so the compiler would not notice a change of order against the
        // members.
        const params::Reader reader(arguments);
        return {reader.text_or("home_project_id", ""), reader.required<std::string>("project_id"),
                reader.required<std::string>("rel_path"), reader.required<std::string>("kind")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "ProjectAddContext",
            std::nullopt,
            {params::text_field("home_project_id",
                                "The Home project whose curated context (the agent's scope) to extend. "
                                "Optional — OMIT it\nto use the CURRENT session's project. If given, it must "
                                "be the Home project's `id`, NOT the\nchannel id."),
             required_text("project_id", "Storage project id the doc/folder lives in."),
             required_text("rel_path", "Path of the doc or folder, relative to the storage project root."),
             required_text("kind", "Either \"doc\" or \"folder\".")},
            {}});
        return cached;
    }
};

struct ProjectListContext {
    std::string home_project_id;

    static ProjectListContext read(const json::Json& arguments) {
        return {params::Reader(arguments).text_or("home_project_id", "")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "ProjectListContext",
            std::nullopt,
            {params::text_field(
                "home_project_id",
                "The Home project. Optional — OMIT it to use the CURRENT session's project (the "
                "normal\ncase). If given, it must be the Home project's `id`, NOT the channel id.")},
            {}});
        return cached;
    }
};

// Carries no project, only the ref's own id. The workspace check therefore has to go through the
// database, in ref_in_workspace.
struct ProjectRemoveContext {
    std::string context_id;

    static ProjectRemoveContext read(const json::Json& arguments) {
        return {params::Reader(arguments).required<std::string>("context_id")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "ProjectRemoveContext",
            std::nullopt,
            {required_text("context_id", "Context ref id to remove (from `project_list_context`).")},
            {}});
        return cached;
    }
};

// The kind also decides what project refers to: a Home project for "app", a storage project for
// anything else. It is optional because only an app can fall back to the session's project.
struct PublicationUpdateParams {
    std::string kind;
    std::optional<std::string> project;
    std::string ref;

    static PublicationUpdateParams read(const json::Json& arguments) {
        const params::Reader reader(arguments);
        return {reader.required<std::string>("kind"), reader.nullable<std::string>("project"),
                reader.required<std::string>("ref")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "PublicationUpdateParams",
            std::nullopt,
            {required_text("kind",
                           "What was published: \"app\" (a durable-app artifact), \"html\" (a Drive HTML "
                           "file),\n\"doc\" (a page) or \"collection\" (a board)."),
             nullable_text(
                 "project",
                 "The project it lives in — folder name (slug) or id. Optional for \"app\" in a "
                 "project\nsession (defaults to this session's own project); required for every other kind."),
             required_text("ref",
                           "The published item: the app slug (\"app\"), the file's rel_path "
                           "(\"html\"/\"doc\"), or the\ncollection folder's rel_path (\"collection\").")},
            {}});
        return cached;
    }
};

// Builds the failure without throwing it, so callers write "throw invalid(...)" and the compiler
// sees that the path ends there.
ToolFailure invalid(std::string message) {
    return ToolFailure(ToolError{INVALID_PARAMS, std::move(message)});
}

// Counts code points: "São" is 3, though it takes 4 bytes. An accent stored as a separate
// combining mark counts as one more.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    unicode::for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// Goes by Unicode, so a name in any script passes while "!!!" does not. The walk has no early
// exit; the flag just stays set once a match is found.
bool has_letter_or_number(std::string_view text) {
    bool found = false;
    unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
        if (unicode::is_alphanumeric(cp)) found = true;
    });
    return found;
}

// The name rules come before the project is looked at, so a blank name is refused even for a
// home project of another workspace.
std::string slug_of_new_name(std::string_view name) {
    // The limit and the slug both work on the trimmed text, so spaces around a name neither count
    // nor reach the slug.
    const std::string_view trimmed = unicode::trim_white_space(name);
    if (trimmed.empty()) throw invalid("name must not be empty");
    if (char_count(trimmed) > MAX_NAME_CHARS) {
        throw invalid("name must be at most " + std::to_string(MAX_NAME_CHARS) + " characters");
    }
    // A name such as "-- !!" is neither empty nor too long, but has no letter or digit from which
    // a slug could be made.
    if (!has_letter_or_number(trimmed)) throw invalid("name must contain at least one letter or number");
    // This is the slugify of the wiki code, not the one for app slugs in myspace. The result, not
    // the typed name, becomes the project's name.
    return wiki::slugify(trimmed);
}

// The permission mode the calling thread runs in now: a mode changed during the session wins
// over the one stored with the thread.
std::string current_mode(const PelkoTools& tools, const std::string& thread_id) {
    // The override is asked first, and the stored thread is loaded only when there is none.
    if (auto mode = mode_override(thread_id)) return *mode;
    try {
        return agent::get_thread(tools.pool, thread_id).permission_mode;
    } catch (const std::exception& e) {
        // A thread that cannot be loaded fails the call. No mode is assumed, because identity_body
        // decides on a permission with the answer.
        throw ToolFailure(domain(e));
    }
}

// Checks the name and the workspace first, then takes one of two ways: a launch session only
// announces the wish, while any other session renames at once.
json::OrderedJson rename_body(const PelkoTools& tools, const ToolCall& call, const ProjectRename& args) {
    const SessionCtx& session = require_session(call);
    const std::string home_id = resolve_home_project(tools, call, args.home_project_id);
    const std::string slug = slug_of_new_name(args.name);
    // Stands before the split, so neither the deferred event nor the direct rename can carry a
    // project of another workspace.
    require_home_in_workspace(tools, session, home_id);
    // A session without a thread cannot be a launch session and takes the direct way.
    if (session.thread_id && agent::is_launch_thread(*session.thread_id)) {
        // The launch turn is still writing into the folder; the window applies the move after it.
        json::OrderedJson payload = json::OrderedJson::object();
        payload["homeProjectId"] = home_id;
        payload["name"] = slug;
        // This path writes nothing to the database, so the event is what carries the project and
        // its new name onward.
        emit_quietly(tools, "launch://rename-pending", payload);
        json::OrderedJson answer = json::OrderedJson::object();
        answer["ok"] = true;
        answer["name"] = slug;
        // Tells the agent that the folder has not moved yet; the note keeps it from calling the
        // tool again while the move is pending.
        answer["deferred"] = true;
        answer["note"] =
            "Rename registered. In this launch session the folder move is applied by the app after your turn "
            "ends — it is safe to keep working now. Do not call project_rename again.";
        return answer;
    }
    // If this throws, for example on a name already taken, no event is sent and the agent gets the
    // error.
    const home::HomeProject renamed = home::rename_home_project(tools.pool, home_id, slug);
    emit_quietly(tools, "home://projects-changed");
    json::OrderedJson answer = json::OrderedJson::object();
    answer["ok"] = true;
    // Answers with the name the rename returned, not with the slug that was asked for.
    answer["name"] = renamed.name;
    return answer;
}

// All checks come before the single update at the end, so a refused call leaves the whole
// configuration as it was, including a valid name sent along with a bad model.
json::OrderedJson identity_body(const PelkoTools& tools, const ToolCall& call, const SetIdentity& args) {
    const SessionCtx& session = require_session(call);
    const std::string home_id = resolve_home_project(tools, call, args.home_project_id);
    require_home_in_workspace(tools, session, home_id);
    // A model id means something only to its own engine, so a model alone is refused, even if it
    // would suit the engine already stored.
    if (!args.default_driver && args.default_model) {
        throw invalid(
            "default_model requires default_driver (model ids are engine-specific) — omit both to keep the "
            "user's defaults");
    }
    // The comparison is exact: "claudecode" or "Codex" is refused.
    if (args.default_driver && *args.default_driver != "codex" && *args.default_driver != "claudeCode") {
        throw invalid("default_driver must be \"codex\" or \"claudeCode\"");
    }
    // Needs both values. A driver without a model passes, and the engine's own default applies.
    if (args.default_driver && args.default_model &&
        !agent::model_matches_driver(*args.default_driver, *args.default_model)) {
        throw invalid("model \"" + *args.default_model + "\" does not belong to engine \"" +
                      *args.default_driver + "\" — omit default_model to use the engine's own default");
    }
    // An agent may pass on the approvals it already runs without, never lift its own.
    if (args.default_mode == "autoAccept") {
        // Without a thread there is no mode to read, and "ask" makes the check below refuse. With
        // a thread the mode of this moment counts: one stored as "autoAccept" but switched to
        // "plan" during the session is refused too.
        const std::string mode = session.thread_id ? current_mode(tools, *session.thread_id) : "ask";
        if (mode != "autoAccept" && mode != "bypass") {
            throw invalid(
                "default_mode autoAccept needs a session that already runs in autoAccept — ask the user to "
                "change it in the agent settings");
        }
    }
    // The patch is filled by position, and empty optionals go along as they are, which is how an
    // omitted setting stays unchanged.
    cloud_project_agents::update_config(
        tools.pool, home_id,
        cloud_project_agents::ConfigPatch{args.name, args.default_driver, args.default_model,
                                          args.default_mode});
    // Comes after the update, so a window that reads again on this event gets the new
    // configuration.
    emit_quietly(tools, "project-agent://changed");
    json::OrderedJson answer = json::OrderedJson::object();
    answer["ok"] = true;
    answer["name"] = args.name;
    return answer;
}

// A ref widens what the agent may read, so its path must stay inside the storage project.
void check_context_path(const std::string& rel_path) {
    // Prepared up front because both refusals below use the same text.
    const std::string refused = "invalid path: " + json::debug_quote(rel_path);
    // An absolute path is refused at once, before the relative path rules are asked.
    if (rel_path.starts_with('/')) throw invalid(refused);
    try {
        // Called for its exception alone. The return value is dropped, and the caller passes on
        // the path as it was written.
        relpath::sanitize_rel(rel_path);
    } catch (const std::exception&) {
        // The cause is replaced by the common message, so the agent sees invalid parameters rather
        // than an internal error.
        throw invalid(refused);
    }
}

// The Home project is settled before the other arguments are looked at, and the ref is stored only
// after the id has parsed and the path has passed. The kind goes to add_context as given.
json::OrderedJson add_context_body(const PelkoTools& tools, const ToolCall& call,
                                   const ProjectAddContext& args) {
    const SessionCtx& session = require_session(call);
    const std::string home_id = resolve_home_project(tools, call, args.home_project_id);
    require_home_in_workspace(tools, session, home_id);
    const std::string project_id = parse_uuid(args.project_id, "projectId");
    check_context_path(args.rel_path);
    return home::add_context(tools.pool, home_id, project_id, args.rel_path, args.kind).to_json();
}

json::OrderedJson list_context_body(const PelkoTools& tools, const ToolCall& call,
                                    const ProjectListContext& args) {
    const SessionCtx& session = require_session(call);
    const std::string home_id = resolve_home_project(tools, call, args.home_project_id);
    // Reading is bound to the workspace as well: a valid id from another one gives an error, not a
    // list.
    require_home_in_workspace(tools, session, home_id);
    // Starts as an array, so a project without refs is answered with [] and not with null.
    json::OrderedJson refs = json::OrderedJson::array();
    for (const home::ProjectContext& ref : home::list_contexts(tools.pool, home_id))
        refs.push_back(ref.to_json());
    return refs;
}

// Whether the ref exists and belongs to a home project of the session's workspace.
bool ref_in_workspace(const PelkoTools& tools, const std::string& context_id,
                      const std::string& workspace_id) {
    // The ref row knows just its Home project, and the workspace is stored with that project,
    // hence the join. An unknown ref and one of another workspace both give no row.
    db::Result found = tools.pool.acquire()->exec(
        R"(select 1 from project_contexts c join home_projects h on h.id = c.home_project_id where c.id = $1 and h.workspace_id = $2)",
        {db::param(context_id), db::param(workspace_id)});
    return found.rows() > 0;
}

// Removes the ref first and then, if the removal returned a storage project, cleans up behind it.
// Further steps that depend on the ref have to come before the removal, since its row is gone
// afterwards.
json::OrderedJson remove_context_body(const PelkoTools& tools, const ToolCall& call,
                                      const ProjectRemoveContext& args) {
    // Parsed before any query, so malformed text is refused as a bad argument and does not reach
    // the database.
    const std::string context_id = parse_uuid(args.context_id, "contextId");
    const SessionCtx& session = require_session(call);
    // A ref of another workspace is left as it is and answered as one that does not exist: an
    // answer of a removal that was not made would tell the agent it had done its work.
    if (!ref_in_workspace(tools, context_id, session.workspace_id))
        throw invalid("context ref not found: " + context_id);
    if (std::optional<std::string> dropped = home::remove_context(tools.pool, context_id)) {
        // The last ref into a referenced source took the source with it; a managed project
        // holds the user's own files and is never deleted here.
        tools.pool.acquire()->exec("delete from projects where id = $1 and mode = 'referenced'",
                                   {db::param(*dropped)});
        // The watcher runs outside the database, so deleting the row does not end it; it has to be
        // stopped by the same id.
        source::stop_source_watcher(*tools.app, *dropped);
    }
    json::OrderedJson answer = json::OrderedJson::object();
    answer["removed"] = true;
    return answer;
}

// Works out two ids for the update: the owner, which is the project the item belongs to, and the
// storage project that holds its files.
json::OrderedJson publication_body(const PelkoTools& tools, const ToolCall& call,
                                   const PublicationUpdateParams& args) {
    const SessionCtx& session = require_session(call);
    const bool app = args.kind == "app";
    std::string owner;
    // A blank project counts as omitted. Unlike resolve_pin_project, which looks up the text as
    // given, this one searches with the trimmed text, so " atlas " finds "atlas".
    if (args.project && !unicode::trim_white_space(*args.project).empty()) {
        const std::string_view reference = unicode::trim_white_space(*args.project);
        // An app is looked up among the Home projects and anything else among the storage
        // projects, both limited to the session's workspace.
        owner = app ? myspace::resolve_home_project_id(tools.pool, reference, session.workspace_id)
                    : myspace::resolve_project_id(tools.pool, reference, session.workspace_id);
    } else if (app) {
        // The empty string asks for the session's own project, just as an omitted home_project_id
        // does in the other tools.
        owner = resolve_home_project(tools, call, "");
    } else {
        // The session's default is a Home project, while these kinds need a storage project, so
        // there is nothing to fall back on.
        throw invalid("a " + args.kind + " publication needs `project` (the project's folder name or id)");
    }
    // The files of an app lie in the wiki project that belongs to its Home project, so the two ids
    // differ. For the other kinds the owner is itself the storage project, and the same id is
    // passed twice.
    const std::string storage = app ? channels::wiki_project_for_home_project(tools.pool, owner).id : owner;
    return publications::agent_update(*tools.app, storage, owner, args.kind, args.ref);
}

}  // namespace

// Throws unless the project belongs to the session's workspace. Bodies that take a home_project_id
// from the agent call it before they read or change that project.
void require_home_in_workspace(const PelkoTools& tools, const SessionCtx& session,
                               const std::string& home_project_id) {
    std::optional<std::string> workspace;
    try {
        db::Result rows = tools.pool.acquire()->exec("select workspace_id from home_projects where id = $1",
                                                     {db::param(home_project_id)});
        // Without a row the value stays empty, and an empty optional differs from any workspace
        // id. An unknown project is thus refused with the same words as one of another workspace.
        if (rows.rows() > 0) workspace = rows.get(0, 0);
    } catch (const std::exception& e) {
        // Covers the query alone. The refusal below is thrown outside this block, otherwise it
        // would be caught here and turned into an internal error.
        throw ToolFailure(ToolError{INTERNAL_ERROR, e.what()});
    }
    if (workspace != session.workspace_id) throw invalid("home project is not in this workspace");
}

// The description promises what rename_body does: an immediate move in a normal session, a
// registered name in a launch session. Change the two together, as the agent plans its file writes
// by this text.
Route project_rename_route() {
    return Route{ToolDescriptor{
                     "project_rename",
                     "Rename THIS project to a short, concrete name once you know what it is about (use it "
                     "once, right after learning the goal). The name is normalized to a lowercase-dash slug "
                     "(e.g. \"Gestão de Tráfego\" becomes \"gestao-de-trafego\"), so propose a slug-shaped "
                     "name directly — e.g. \"beta-launch\". In a normal session renaming MOVES the project's "
                     "folder immediately — your cwd, AGENTS.md and Agent Assets follow it — so rename BEFORE "
                     "writing any files. IN A LAUNCH (first-project setup) SESSION this is DEFERRED: calling "
                     "it only REGISTERS the chosen name and the app applies the folder move after your turn "
                     "ends, so you can keep working safely afterward — call it once with the final slug and "
                     "continue. If the name collides with another project, this fails: pick a different name "
                     "and retry. Omit home_project_id to rename the current session's project.",
                     ProjectRename::schema(), false},
                 typed_blocking<ProjectRename>(rename_body)};
}

// The text sends the project context and lasting facts to files because SetIdentity has no fields
// for them.
Route set_identity_route() {
    return Route{
        ToolDescriptor{"set_identity",
                       "Set THIS project agent's own name + default engine/model/mode for new sessions (PRD "
                       "project-agent creation). Used during your first-run setup. Your \"Project context\" "
                       "(what the project is + how you help) and durable facts are NOT set here — write "
                       "those to your AGENTS.md and memory/ as files. Omit home_project_id to use the "
                       "current session's project; default_mode may be ask|plan|autoAccept (never bypass).",
                       SetIdentity::schema(), false},
        typed_blocking<SetIdentity>(identity_body)};
}

Route project_add_context_route() {
    return Route{
        ToolDescriptor{
            "project_add_context",
            "Add a doc or folder to a Home project's curated context (the agent's scope for that project).",
            ProjectAddContext::schema(), false},
        typed_blocking<ProjectAddContext>(add_context_body)};
}

Route project_list_context_route() {
    return Route{
        ToolDescriptor{
            "project_list_context",
            "List a Home project's curated context refs (the docs/folders that define the project's scope).",
            ProjectListContext::schema(), true},
        typed_blocking<ProjectListContext>(list_context_body)};
}

// The id it expects is the one project_list_context reports, not the path of the doc or folder.
Route project_remove_context_route() {
    return Route{ToolDescriptor{"project_remove_context",
                                "Remove a context ref from a Home project (by its context id).",
                                ProjectRemoveContext::schema(), false},
                 typed_blocking<ProjectRemoveContext>(remove_context_body)};
}

// The kinds listed here appear again in the record's schema, and publication_body treats "app"
// apart from the rest. A new kind has to be considered in all three places.
Route publication_update_route() {
    return Route{
        ToolDescriptor{
            "publication_update",
            "Refresh the public web page of content the user ALREADY published (Share > Publish to web): "
            "re-reads the artifact or HTML file, re-bakes its data and updates the page behind the SAME "
            "link. Ideal from a scheduled task to keep a shared dashboard fresh. It can NOT publish new "
            "content, change a link, or unpublish — those are the user's decisions in the Share dialog; if "
            "nothing is published yet, ask the user to publish first. `kind`: \"app\" | \"html\" | \"doc\" | "
            "\"collection\"; `ref`: the app slug, the file's rel_path, or the collection folder's rel_path.",
            PublicationUpdateParams::schema(), false},
        typed_blocking<PublicationUpdateParams>(publication_body)};
}

}  // namespace pelko::mcp_native

namespace pelko::home {

// Hands over a function that fills a router. A route that is not added in it is not offered by
// this registration, so a new tool needs a line here besides its route function.
void register_tools() {
    // The function captures nothing, so it depends on no local state and can be kept and run after
    // register_tools has returned.
    mcp_native::register_tools([](mcp_native::ToolRouter& router) {
        router.add(mcp_native::project_rename_route());
        router.add(mcp_native::set_identity_route());
        router.add(mcp_native::project_add_context_route());
        router.add(mcp_native::project_list_context_route());
        router.add(mcp_native::project_remove_context_route());
        router.add(mcp_native::publication_update_route());
        router.add(mcp_native::ui_navigate_route());
        router.add(mcp_native::ui_get_context_route());
        router.add(mcp_native::myspace_pin_route());
        router.add(mcp_native::myspace_unpin_route());
        router.add(mcp_native::list_external_tools_route());
    });
}

}  // namespace pelko::home
