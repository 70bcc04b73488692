#pragma once

#include <string>

#include "core/db.hpp"

namespace pelko::test {

// Holds a program at one of its statements, so that a test can kill it right there: a trigger
// makes each row `timing` names (for example "before update") of `table` wait for an advisory
// lock that this object holds from its making until end(). What the program committed before
// that statement stays; the held statement and its transaction never commit.
class HeldStatement {
public:
    HeldStatement(const db::Pool& pool, std::string table, const std::string& timing);
    ~HeldStatement();
    HeldStatement(const HeldStatement&) = delete;
    HeldStatement& operator=(const HeldStatement&) = delete;

    // Whether a session of the database waits at the trigger.
    bool waiting() const;
    // Ends the sessions the killed client left at the trigger or holding the table (they would
    // wait on), drops the trigger and lets the lock go; what they ran is rolled back. Idempotent.
    void end();

private:
    const db::Pool& pool_;
    std::string table_;
    db::Lease holder_;
    bool ended_ = false;
};

}  // namespace pelko::test
