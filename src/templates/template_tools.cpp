#include "templates/template_tools.hpp"

#include "home/project_tools.hpp"
#include "templates/templates.hpp"
#include "tools/tool_params.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_native {

namespace {

struct TemplateExportParams {
    templates::ExportSpec spec;
    std::string home_project_id;

    static TemplateExportParams read(const json::Json& arguments) {
        const params::Reader reader(arguments);
        TemplateExportParams params;
        params.home_project_id = reader.text_or("home_project_id", "");
        templates::ExportSpec& spec = params.spec;
        spec.slug = reader.required<std::string>("slug");
        spec.name = reader.required<std::string>("name");
        spec.version = reader.required<std::string>("version");
        spec.description = reader.text_or("description", "");
        spec.category = reader.text_or("category", "");
        spec.apps = reader.list_or_empty("apps");
        spec.tasks = reader.list_or_empty("tasks");
        spec.include = reader.list_or_empty("include");
        spec.skills = reader.list_or_empty("skills");
        spec.setup_from_skill = reader.nullable<std::string>("setup_from_skill");
        spec.icon = reader.text_or("icon", "");
        spec.color = reader.text_or("color", "");
        spec.featured = reader.with_default<bool>("featured", false);
        spec.images = reader.list_or_empty("images");
        return params;
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "TemplateExportParams",
            std::nullopt,
            {params::text_field(
                 "home_project_id",
                 "The Home project to package. Optional — OMIT it to package the project of the "
                 "CURRENT\nsession (resolved from the channel you're in); that is the normal case. Only pass "
                 "it to\ntarget a DIFFERENT project, and then it must be the Home project's `id` (NOT the "
                 "channel\nid — the channel id is a different value and will fail to resolve)."),
             required_text("slug",
                           "Catalog slug, lowercase kebab-case (e.g. \"meta-ads-manager\"). Re-publishing a "
                           "slug\nreplaces its catalog entry."),
             required_text("name", "Display name (e.g. \"Meta Ads Manager\")."),
             required_text("version", "Version, digits and dots (e.g. \"1.0.0\")."),
             params::text_field("description",
                                "One-paragraph description for the catalog card and detail view."),
             params::text_field("category", "Category label (e.g. \"Marketing\")."),
             params::text_list(
                 "apps",
                 "Composio app slugs the template links (lowercase; users connect them AFTER install)."),
             params::text_list("tasks",
                               "Starter task titles, DRAFTED as new text — never the project's real tasks."),
             params::text_list("include",
                               "Rel paths (from the project folder) to include in content/: docs, collection "
                               "dirs,\napps/..., AGENTS.md. Only what you list travels."),
             params::text_list("skills", "Project skill dirs to bundle under capabilities/skills/."),
             nullable_text("setup_from_skill",
                           "A project skill dir whose SKILL.md ships as the setup pass (setup/SETUP.md)."),
             params::text_field("icon",
                                "Card icon — a kebab-case Lucide icon name (e.g. \"trending-up\", "
                                "\"megaphone\", \"rocket\")."),
             params::text_field("color", "Card accent color, #rgb or #rrggbb (rendered as a soft tint)."),
             params::flag("featured", "Featured templates render full-width in the marketplace grid."),
             params::text_list(
                 "images",
                 "Screenshot files (project rel paths, png/jpg/webp) packaged for the detail gallery.")},
            {}});
        return cached;
    }
};

struct TemplatePublishParams {
    std::string package_path;

    static TemplatePublishParams read(const json::Json& arguments) {
        return {params::Reader(arguments).required<std::string>("package_path")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached =
            shared_schema(SchemaRecord{"TemplatePublishParams",
                                       std::nullopt,
                                       {required_text("package_path",
                                                      "The `packagePath` a template_export call returned "
                                                      "(after the human approved its manifest).")},
                                       {}});
        return cached;
    }
};

json::OrderedJson export_body(const PelkoTools& tools, const ToolCall& call,
                              const TemplateExportParams& args) {
    const SessionCtx& session = require_session(call);
    templates::ExportSpec spec = args.spec;
    spec.home_project_id = resolve_home_project(tools, call, args.home_project_id);
    spec.workspace_id = session.workspace_id;
    // An explicit id may name any home project; only this workspace's may be packaged.
    if (!unicode::trim_white_space(args.home_project_id).empty()) {
        require_home_in_workspace(tools, session, spec.home_project_id);
    }
    return templates::export_package(tools.pool, spec).to_json();
}

json::OrderedJson publish_body(const PelkoTools&, const ToolCall& call, const TemplatePublishParams& args) {
    require_session(call);
    return templates::publish(args.package_path).to_json();
}

}  // namespace

Route template_export_route() {
    return Route{ToolDescriptor{
                     "template_export",
                     "Package a project as a marketplace template (the publish path — follow the "
                     "`publish-template` skill). Default-deny: ONLY the rel paths you list in `include` "
                     "enter content/ (docs, collection dirs, apps/, AGENTS.md); memory/, .agents/ and "
                     "MEMORY.md are excluded no matter what. NEVER include collections holding real user "
                     "data — build a mirror collection with synthetic example records first, and draft "
                     "`tasks` as NEW text (never copy the project's real tasks). Returns the manifest (files "
                     "+ red-flag warnings + packagePath) for the human to review BEFORE `template_publish`.",
                     TemplateExportParams::schema(), false},
                 typed_blocking<TemplateExportParams>(export_body)};
}

Route template_publish_route() {
    return Route{
        ToolDescriptor{
            "template_publish",
            "Publish a template package to the marketplace catalog. `packagePath` must be the zip a "
            "`template_export` call returned, and the HUMAN must have approved the export manifest first. "
            "Publishing requires platform admin (the cloud enforces it — a 403 means this account can't "
            "publish). Re-publishing a slug replaces its catalog entry; installed projects never change.",
            TemplatePublishParams::schema(), false},
        typed_blocking<TemplatePublishParams>(publish_body)};
}

}  // namespace pelko::mcp_native

namespace pelko::templates {

void register_tools() {
    mcp_native::register_tools([](mcp_native::ToolRouter& router) {
        router.add(mcp_native::tasks_list_route());
        router.add(mcp_native::tasks_create_route());
        router.add(mcp_native::tasks_update_route());
        router.add(mcp_native::tasks_delete_route());
        router.add(mcp_native::tasks_run_now_route());
        router.add(mcp_native::composio_trigger_types_route());
        router.add(mcp_native::composio_trigger_config_route());
        router.add(mcp_native::template_export_route());
        router.add(mcp_native::template_publish_route());
    });
}

}  // namespace pelko::templates
