#include "sync/sync.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while sync is written.
namespace pelko::sync {

void touch(const std::string&) {}
std::int64_t local_only_count(const db::Pool&, const std::string&) { throw Error("sync not built yet"); }

}  // namespace pelko::sync
