#include "index/changes.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while the write path is written.
namespace pelko::watcher {

ChangeOutcome process_change(const db::Pool&, const workspace::Workspace&, const identity::User&,
                             const std::string&) {
    throw Error("write path not built yet");
}
void process_delete(const db::Pool&, const workspace::Workspace&, const workspace::Project&,
                    const identity::User&, const std::string&) {
    throw Error("write path not built yet");
}
void process_delete_dir(const db::Pool&, const workspace::Workspace&, const workspace::Project&,
                        const identity::User&, const std::string&) {
    throw Error("write path not built yet");
}
void remove_indexed_dir(const db::Pool&, const std::string&, const std::string&) {
    throw Error("write path not built yet");
}

}  // namespace pelko::watcher
