/*
 * Decides whether the current set of capabilities a team hands out is the one that was accepted on
 * this database. team_grants gathers that set from the table and the team's synced folder,
 * grants_fingerprint reduces it to one hash, and accept_team_trust stores the hash per team. The
 * trusted and pending lists recompute the hash on each call and compare it with the stored one, so
 * a grant added or taken away ends the trust until the team is accepted again.
 */
#include <algorithm>
#include <system_error>

#include "capabilities/grants.hpp"
#include "capability_table/capabilities.hpp"
#include "core/record_row.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"

namespace pelko::capabilities {

namespace fs = std::filesystem;

// Joins the team's active rows with the skill folders found on disk, which count as grants without
// needing a row. When the team has no local folder, the rows alone make up the result.
std::vector<TrustGrant> team_grants(const db::Pool& pool, const std::string& workspace_id,
                                    const std::string& team_id) {
    db::Result rows = pool.acquire()->exec(
        R"(select capability_kind, capability_ref from capability_attachment
           where workspace_id = $1 and scope_kind = 'team' and scope_id = $2 and state = 'active')",
        {db::param(workspace_id), db::param(team_id)});
    std::vector<TrustGrant> grants = record::read_rows<TrustGrant>(rows);
    const std::optional<fs::path> root = space_root_for(pool, workspace_id, Anchor::team(team_id));
    if (!root) return grants;
    std::error_code error;
    // A folder that can't be opened yields the end iterator, so it adds no skills and raises
    // nothing.
    for (fs::directory_iterator entry(*root / ".agents" / "skills", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code entry_error;
        const std::string name = entry->path().filename().string();
        if (fs::is_regular_file(entry->path() / "SKILL.md", entry_error) && unicode::is_valid_utf8(name))
            grants.push_back({"skill", name});
    }
    return grants;
}

// Sorting makes the hash independent of row and directory order: {skill, b} and {app, a} hash as
// "app:a", "skill:b" whichever comes first. Duplicates are kept, so a repeated grant changes the
// result.
std::string grants_fingerprint(const std::vector<TrustGrant>& grants) {
    std::vector<std::string> texts;
    for (const TrustGrant& grant : grants) texts.push_back(grant.kind + ":" + grant.label);
    std::sort(texts.begin(), texts.end());
    sha256::Hasher hasher;
    for (const std::string& text : texts) {
        hasher.update(text);
        // The zero byte ends each entry, so "mcp:a" followed by "mcp:b" can't hash like the single
        // text "mcp:amcp:b". The explicit length is needed because a plain "\0" would convert to
        // an empty view.
        hasher.update(std::string_view("\0", 1));
    }
    return hasher.hex_digest();
}

// The inner join leaves out teams that have no stored hash, so these can't appear as trusted.
std::vector<std::string> trusted_team_anchors(const db::Pool& pool, const std::string& workspace_id) {
    db::Result rows = pool.acquire()->exec(
        R"(select distinct p.team_id, t.grants_hash from projects p join team_trust t on t.team_id = p.team_id
           where p.workspace_id = $1 and p.space_kind = 'team' and p.team_id is not null)",
        {db::param(workspace_id)});
    std::vector<std::string> trusted;
    for (int row = 0; row < rows.rows(); ++row) {
        const std::string team = rows.text(row, 0);
        const std::optional<std::string> hash = rows.get(row, 1);
        if (hash && *hash == grants_fingerprint(team_grants(pool, workspace_id, team)))
            trusted.push_back(team);
    }
    return trusted;
}

// The left join keeps teams that were never accepted; their hash is null and they get a card
// unless they grant nothing.
std::vector<PendingTeamTrust> pending_team_trust(const db::Pool& pool, const std::string& workspace_id) {
    db::Result rows = pool.acquire()->exec(
        R"(select distinct p.team_id, p.name, t.grants_hash from projects p
             left join team_trust t on t.team_id = p.team_id
           where p.workspace_id = $1 and p.space_kind = 'team' and p.team_id is not null)",
        {db::param(workspace_id)});
    std::vector<PendingTeamTrust> cards;
    for (int row = 0; row < rows.rows(); ++row) {
        const std::string team = rows.text(row, 0);
        std::vector<TrustGrant> grants = team_grants(pool, workspace_id, team);
        // With no grants there is nothing to accept, whatever hash is stored.
        if (grants.empty()) continue;
        const std::optional<std::string> hash = rows.get(row, 2);
        if (hash && *hash == grants_fingerprint(grants)) continue;
        cards.push_back({team, rows.text(row, 1), std::move(grants)});
    }
    return cards;
}

// Stores the fingerprint of the grants as they are at the time of this call. Accepting again
// replaces the team's hash and renews accepted_at, so there is one row per team.
void accept_team_trust(const db::Pool& pool, const std::string& workspace_id, const std::string& team_id) {
    const std::string fingerprint = grants_fingerprint(team_grants(pool, workspace_id, team_id));
    pool.acquire()->exec(
        R"(insert into team_trust (team_id, grants_hash) values ($1, $2)
           on conflict (team_id) do update set grants_hash = excluded.grants_hash, accepted_at = now())",
        {db::param(team_id), db::param(fingerprint)});
}

}  // namespace pelko::capabilities
