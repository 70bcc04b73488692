#include "mcp/client.hpp"
#include "util/json_nul.hpp"

// Apart from the session, so that every reader of a server's messages (the transports, the event
// stream) can link it without the session and what it calls.
namespace pelko::mcp_client {

json::Json read_message(std::string_view text) {
    json::ParsedText parsed(json::readable_text(text));
    return parsed.value();
}

}  // namespace pelko::mcp_client
