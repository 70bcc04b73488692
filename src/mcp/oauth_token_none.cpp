#include "mcp/oauth_token.hpp"

namespace pelko::mcp_oauth {

// Until the sign-in can store credentials, no server holds any.
std::optional<std::string> access_token(const std::string&, const std::string&) { return std::nullopt; }

}  // namespace pelko::mcp_oauth
