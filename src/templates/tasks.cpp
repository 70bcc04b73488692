#include "templates/tasks.hpp"

#include "cloud/cloud.hpp"
#include "util/percent.hpp"

namespace pelko::tasks {

namespace {

// A query value keeps only the unreserved characters, so it can never add a parameter or end
// the query.
std::string query_value(std::string_view text) { return percent::encode(text, percent::UNRESERVED_MARKS); }

}  // namespace

nlohmann::json create(const nlohmann::ordered_json& task) {
    return cloud::call_json_body("POST", "/tasks", cloud::JsonBody(task));
}

nlohmann::json composio_trigger_types(std::string_view toolkit) {
    return cloud::call_json("GET", "/composio-trigger-types?toolkit=" + query_value(toolkit));
}

nlohmann::json composio_trigger_config(std::string_view slug) {
    return cloud::call_json("GET", "/composio-trigger-config?slug=" + query_value(slug));
}

}  // namespace pelko::tasks
