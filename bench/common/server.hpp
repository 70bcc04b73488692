#pragma once

// The database server of the test cluster counted in every side's processor time (cpu.hpp): the
// statements a side sends are run there, in processes of their own.

#include "cpu.hpp"
#include "support/pg.hpp"

namespace pelko::bench {

// Starts the process's cluster if it is not running yet and counts its server's tree from now on.
inline void count_test_server() { count_tree(postmaster_pid(test::cluster().settings().data_dir)); }

}  // namespace pelko::bench
