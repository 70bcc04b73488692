#include "platform/fs_watch.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while the watcher is written.
namespace pelko::platform {

std::unique_ptr<FsWatcher> FsWatcher::start(const std::filesystem::path&, Handler, OverflowHandler) {
    throw Error("file watcher not built yet");
}

}  // namespace pelko::platform
