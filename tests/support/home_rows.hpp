#pragma once

#include <filesystem>
#include <string>

#include "core/db.hpp"

namespace pelko::test {

// A workspace rooted at `root` with its shared storage project (folder "shared"), a cached
// channel of that project and a Home project bound to the channel, written straight into the
// database as a program under test finds them after a sign-in.
struct SeededHome {
    std::string workspace;
    std::string storage;
    std::string channel;
    std::string home;
};
SeededHome seed_home_project(const db::Pool& pool, const std::filesystem::path& root);

}  // namespace pelko::test
