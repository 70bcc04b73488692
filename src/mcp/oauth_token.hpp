#pragma once

#include <optional>
#include <string>

// The bearer token of a remote tool server the user signed in to.
namespace pelko::mcp_oauth {

// The server's current access token, renewed when it is about to expire; nothing when the
// server holds no usable credentials. Throws Error when the credentials cannot be read or the
// token cannot be had.
std::optional<std::string> access_token(const std::string& server_id, const std::string& url);

}  // namespace pelko::mcp_oauth
