/*
 * Binds command names to the index functions that do the work. Each handler runs in async mode,
 * reads its arguments out of the call by their camelCase keys, fetches the shared AppState for its
 * database pool, and hands both on; the import and add handlers turn the result into JSON.
 */
#include "index/commands.hpp"

#include "core/state.hpp"
#include "index/import.hpp"
#include "index/source.hpp"
#include "util/json.hpp"

namespace pelko::json::detail {

// An explicit specialization has to be declared before anything instantiates Reader for this type,
// so it stays above the handler that asks for a vector of ImportFileArg.
template <>
struct Reader<source::ImportFileArg> {
    static source::ImportFileArg read(const Json& value) { return source::ImportFileArg::read(value); }
};

}  // namespace pelko::json::detail

namespace pelko::source {

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("add_source", Mode::Async, [](Call& call) {
        auto workspace_id = call.arg<json::Uuid>("workspaceId");
        auto path = call.arg<std::string>("path");
        auto state = call.state<AppState>("state");
        return add_source(call.app(), state->pool, workspace_id.text, path).to_json();
    });

    registry.add("reveal_source", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto state = call.state<AppState>("state");
        reveal_source(state->pool, project_id.text);
        // reveal_source's outcome is not passed back, so the caller gets a null value.
        return ipc::Value(nullptr);
    });

    registry.add("import_external", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("wikiProjectId");
        auto path = call.arg<std::string>("path");
        // Optional, unlike the path: the possibly empty value goes on unchanged, leaving the
        // choice of folder to import_external.
        auto dest_dir = call.opt_arg<std::string>("destDir");
        auto state = call.state<AppState>("state");
        return import_external(call.app(), state->pool, project_id.text, path, dest_dir).to_json();
    });

    registry.add("import_external_bytes", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("wikiProjectId");
        auto dest_dir = call.opt_arg<std::string>("destDir");
        auto name = call.arg<std::string>("name");
        auto args = call.arg<std::vector<ImportFileArg>>("files");
        auto state = call.state<AppState>("state");
        std::vector<ImportFile> files;
        files.reserve(args.size());
        // The loop variable is a non-const reference so that the moves take over each file's
        // buffers; through a const one they would silently copy. The elements of `args` are spent
        // afterwards.
        for (ImportFileArg& arg : args) files.push_back(ImportFile{std::move(arg.rel), std::move(arg.bytes)});
        return import_external_bytes(call.app(), state->pool, project_id.text, dest_dir, name,
                                     std::move(files))
            .to_json();
    });
}

}  // namespace pelko::source
