#include "index/reindex.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while the rebuild is written.
namespace pelko::watcher {

std::size_t reindex_from_head(const db::Pool&, const workspace::Workspace&, const workspace::Project&) {
    throw Error("reindex not built yet");
}
std::size_t reindex_project(const db::Pool&, const workspace::Workspace&, const workspace::Project&) {
    throw Error("reindex not built yet");
}
void scrub_workspace_agent_docs(const db::Pool&, const workspace::Workspace&) {}
void scrub_adopted_agent_docs(const db::Pool&, const workspace::Workspace&, const workspace::Project&) {
    throw Error("reindex not built yet");
}
void backfill_workspace_page_bodies(const db::Pool&, const workspace::Workspace&) {}
void backfill_page_bodies(const db::Pool&, const workspace::Workspace&, const workspace::Project&) {
    throw Error("reindex not built yet");
}

}  // namespace pelko::watcher
