#include "templates/tasks.hpp"

#include "cloud/cloud.hpp"

namespace pelko::tasks {

nlohmann::json create(const nlohmann::ordered_json& task) {
    return cloud::call_json_body("POST", "/tasks", cloud::JsonBody(task));
}

}  // namespace pelko::tasks
