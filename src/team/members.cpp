#include "team/members.hpp"

#include "team/team.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pelko::team {

std::string default_member_status() { return "active"; }

std::vector<Member> list_members() {
    const std::string text = cloud_call_text("GET", "/organizations/members", std::nullopt);
    try {
        return json::records_of<Member>(json::parse_strict(text));
    } catch (const std::exception& e) {
        // A list that does not read is a failure of the answer, not a refusal.
        throw Error("error decoding response body", {e.what()}, Error::Origin::Json);
    }
}

}  // namespace pelko::team
