#pragma once

#include <string>

// The GitHub App connection, reached only through the cloud service: the installation tokens
// with which project sync speaks git to a GitHub remote.
namespace pelko::github {

// The installation token of the active organisation's GitHub connection. A token minted less
// than 3,000 seconds ago (by the injectable clock) for the same organisation is reused;
// otherwise POST "/github/token" through the cloud client mints a new one, which is kept with
// its time. Throws the cloud client's error ("auth: no session", the cloud's message, a
// decoding error); a failed mint leaves the cache as it was. Blocking.
std::string installation_token();

// Forgets every kept token, so the next installation_token mints anew. Never fails.
void invalidate_token();

}  // namespace pelko::github
