#include "wiki/blocks.hpp"

// NOT BUILT YET: placeholder so the tree links while the validator is written.
namespace pelko::blocks {

const std::map<std::string, json::Json>& schemas() {
    static const std::map<std::string, json::Json> empty;
    return empty;
}

std::string_view registry_json() { return "{}"; }

std::vector<std::string> validate_block(const json::Json&) { return {}; }

std::pair<bool, json::Json> validate_doc(std::string_view) { return {true, json::Json::array()}; }

}  // namespace pelko::blocks
