#include "core/record_row.hpp"
#include "inbox/inbox.hpp"
#include "util/json.hpp"

namespace pelko::inbox {

std::vector<PendingApprovalRow> PendingApprovalRow::from_rows(const db::Result& result) {
    std::vector<PendingApprovalRow> gates = record::read_rows<PendingApprovalRow>(result);
    const int payload = result.column("payload");
    for (int row = 0; row < result.rows(); ++row) {
        // Parsed strictly, as the agent's own store reads its event payloads, so both refuse the
        // same ones.
        gates[static_cast<std::size_t>(row)].payload = json::parse_strict(result.text_view(row, payload));
    }
    return gates;
}

}  // namespace pelko::inbox
