#include "core/record_row.hpp"
#include "inbox/inbox.hpp"
#include "util/json.hpp"

namespace pelko::inbox {

PendingApprovalRow PendingApprovalRow::from_row(const db::Result& result, int row) {
    PendingApprovalRow gate = record::read_row<PendingApprovalRow>(result, row);
    // Parsed strictly, as the agent's own store reads its event payloads, so both refuse the same ones.
    gate.payload = json::parse_strict(result.text(row, "payload"));
    return gate;
}

}  // namespace pelko::inbox
