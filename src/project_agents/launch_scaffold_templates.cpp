#include "project_agents/launch_scaffold.hpp"
#include "project_agents/launch_templates.hpp"

// The six built-in scaffold templates. They are embedded in the program rather than read from
// disk so that the fallback scaffold works on a machine whose install is incomplete, and every run
// of it writes the same text.
namespace pelko::launch_scaffold {

namespace {

std::string_view embedded_text(std::string_view category) {
    for (const templates::Asset& asset : templates::embedded()) {
        if (asset.path.size() == category.size() + 3 && asset.path.starts_with(category) &&
            asset.path.ends_with(".md"))
            return asset.bytes;
    }
    return {};
}

}  // namespace

std::string_view template_text(std::string_view category) {
    for (const std::string_view known : CATEGORIES) {
        if (category == known) return embedded_text(known);
    }
    return embedded_text("generic");
}

}  // namespace pelko::launch_scaffold
