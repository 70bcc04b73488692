/*
 * Loads the organisation's mail-enabled addresses afresh on each call, then matches the requested
 * one against that list or falls back to its first entry.
 */
#include "tools/mail_frame.hpp"

#include <algorithm>
#include <vector>

namespace pelko::mcp_native {

std::string resolve_account(const PelkoTools& tools, const SessionCtx& session,
                            const std::optional<std::string>& account) {
    // Outside the try below, so whatever this throws reaches the caller unchanged instead of
    // becoming INTERNAL_ERROR.
    const std::string org = resolve_org(tools, session);
    std::vector<std::string> accounts;
    try {
        // The ordering decides the default account: the earliest connected_at comes first.
        db::Result rows = tools.pool.acquire()->exec(
            "select email from google_accounts where organization_id = $1 and gmail_enabled order by "
            "connected_at",
            {db::param(org)});
        for (int row = 0; row < rows.rows(); ++row) accounts.push_back(rows.text(row, 0));
    } catch (const std::exception& e) {
        throw ToolFailure(ToolError{INTERNAL_ERROR, e.what()});
    }
    if (account) {
        if (std::find(accounts.begin(), accounts.end(), *account) != accounts.end()) return *account;
        throw ToolFailure(ToolError{INVALID_PARAMS, "Google account not connected: " + *account});
    }
    if (accounts.empty()) {
        throw ToolFailure(
            ToolError{INVALID_PARAMS,
                      "No Google account connected to this workspace \u2014 ask the user to connect "
                      "one in Settings \u2192 Email."});
    }
    return accounts.front();
}

}  // namespace pelko::mcp_native
