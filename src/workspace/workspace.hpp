#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/db.hpp"

// The workspace registry: organisations, workspace folders and their projects, as
// mirrored in the local database.
namespace pelko::workspace {

// An organisation of the identity provider, mirrored locally.
struct Organization {
    std::string id;  // UUID, hyphenated lower case
    std::string workos_org_id;
    std::string name;

    nlohmann::ordered_json to_json() const;
};

// Inserts or updates the organisation's row. A name equal to the organisation id is a
// placeholder: stored for a new row, but never written over a stored name.
Organization ensure_organization(const db::Pool& pool, const std::string& workos_org_id,
                                 const std::string& name);

}  // namespace pelko::workspace
