#include "platform/shell/assets.hpp"

namespace pelko::shell::assets {

std::optional<Asset> find(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const auto& asset : embedded()) {
        if (asset.path == path) return asset;
    }
    return std::nullopt;
}

}  // namespace pelko::shell::assets
