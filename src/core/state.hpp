#pragma once

#include "core/db.hpp"

namespace pelko {

// Managed state holding the main pool: what most commands take.
struct AppState {
    db::Pool pool;
};

// Managed state holding the background pool of the long-running loops.
struct BgPool {
    db::Pool pool;
};

}  // namespace pelko
