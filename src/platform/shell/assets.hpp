#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The front end's files, embedded in the program at build time from the assets folder
// beside this header and served from the app's own origin.
namespace pelko::shell::assets {

struct Asset {
    std::string_view path;  // relative to the assets folder: "index.html"
    std::string_view bytes;
};

// Generated at build time, in path order.
const std::vector<Asset>& embedded();

// The asset at `path` (leading "/" ignored; "" and "/" name "index.html").
std::optional<Asset> find(std::string_view path);

}  // namespace pelko::shell::assets
