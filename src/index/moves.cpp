#include "index/moves.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while moves are written.
namespace pelko::watcher {

void process_rename_write(const db::Pool&, const workspace::Workspace&, const workspace::Project&,
                          const identity::User&, const std::string&, const std::string&) {
    throw Error("moves not built yet");
}
void process_move(const db::Pool&, const workspace::Workspace&, const workspace::Project&,
                  const identity::User&, const std::string&, const std::string&) {
    throw Error("moves not built yet");
}
void rename_indexed_file(const db::Pool&, const std::string&, const std::string&, const std::string&,
                         const std::string&) {
    throw Error("moves not built yet");
}

}  // namespace pelko::watcher
