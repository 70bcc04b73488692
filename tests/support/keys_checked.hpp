#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/db.hpp"
#include "util/error.hpp"

namespace pelko::test {

// A write that left its rows' key checks out did so only inside its own transaction: every
// connection it may have given back to the pool checks keys (and runs the cascades) again, so a
// row naming no project is refused.
inline void expect_keys_checked(const db::Pool& pool) {
    std::vector<db::Lease> leases;
    for (int index = 0; index < 3; ++index) leases.push_back(pool.acquire());
    for (db::Lease& connection : leases) {
        EXPECT_EQ(connection->exec("show session_replication_role").text(0, 0), "origin");
        EXPECT_THROW(
            connection->exec(
                R"(insert into links (project_id, src_doc_id, raw_target) values (gen_random_uuid(), 'A', 'B'))"),
            Error);
        EXPECT_THROW(
            connection->exec(
                R"(insert into files (project_id, rel_path, content_hash) values (gen_random_uuid(), 'x.md', 'h'))"),
            Error);
    }
}

}  // namespace pelko::test
