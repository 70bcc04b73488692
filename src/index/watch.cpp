#include "index/watch.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while the live watcher is written.
namespace pelko::watcher {

nlohmann::ordered_json FileChangedEvent::to_json() const { return {}; }
nlohmann::ordered_json LocalOnlyEvent::to_json() const { return {}; }
bool WatcherRegistry::contains(const std::string&) const { return false; }
bool WatcherRegistry::insert(const std::string&, std::unique_ptr<platform::FsWatcher>) { return false; }
std::unique_ptr<platform::FsWatcher> start_watcher(App&, const db::Pool&, const workspace::Workspace&,
                                                   const identity::User&) {
    throw Error("watcher not built yet");
}
void ensure_watcher(App&, const db::Pool&, const std::string&) { throw Error("watcher not built yet"); }
std::vector<std::string> walk_project_files(const std::filesystem::path&) { return {}; }
void process_remove_event(App&, const db::Pool&, const workspace::Workspace&, const identity::User&,
                          const std::string&) {}
void process_change_event(App&, const db::Pool&, const workspace::Workspace&, const identity::User&,
                          const std::string&) {}
std::vector<std::string> reconcile_deletes(const db::Pool&, const workspace::Workspace&,
                                           const workspace::Project&) {
    return {};
}
std::vector<IndexedFile> reconcile_adds(const db::Pool&, const workspace::Workspace&,
                                        const workspace::Project&) {
    return {};
}
void reconcile_workspace(App&, const db::Pool&, const workspace::Workspace&) {}

}  // namespace pelko::watcher
