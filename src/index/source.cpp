#include "index/source.hpp"

// NOT BUILT YET: placeholder so the tree links while referenced sources are written.
namespace pelko::source {

void ensure_all(App&, const db::Pool&, const std::string&) {}

}  // namespace pelko::source
