#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/app.hpp"
#include "core/db.hpp"
#include "platform/process.hpp"

// The native tool server: an HTTP server on the loopback interface through which the agent
// engines this program spawns act on the workspace. "/mcp" speaks the Model Context Protocol
// (streamable HTTP, stateful sessions) and serves the native tools; "/agent-approve" takes one
// engine's tool-approval hook. Every request carries a bearer token minted for one agent
// session; the token stands for that session's thread and workspace.
//
// One I/O thread serves every connection. A request that waits (for a card, a question, the
// next message of an event stream) is parked and costs no thread: whatever answers it calls
// its completion, from any thread.
namespace pelko::mcp_native {

// The context of one agent session as the tools and the approval gate see it; each authorised
// request gets its own copy.
struct SessionCtx {
    // The agent thread (a ULID); always present in contexts minted here.
    std::optional<std::string> thread_id;
    // The workspace the session acts in, a lower-case hyphenated UUID.
    std::string workspace_id;
};

// Bearer token -> session context, in memory only: a restart forgets every token.
class SessionRegistry {
public:
    // A fresh token (64 lower-case hexadecimal characters: two random UUIDs in simple form)
    // standing for `ctx`.
    std::string mint(SessionCtx ctx);
    // A copy of the context stored under exactly this token.
    std::optional<SessionCtx> get(const std::string& token) const;
    void revoke(const std::string& token);

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, SessionCtx> sessions_;
};

// Owns one token; dropping the guard revokes it. The engine's session loop holds it for the
// life of the session.
class TokenGuard {
public:
    explicit TokenGuard(std::string token);
    TokenGuard(TokenGuard&& other) noexcept;
    TokenGuard& operator=(TokenGuard&& other) noexcept;
    TokenGuard(const TokenGuard&) = delete;
    TokenGuard& operator=(const TokenGuard&) = delete;
    ~TokenGuard();

    const std::string& token() const { return token_; }

private:
    std::string token_;
};

// The running server; set once by start() after the listener is bound, never replaced.
struct NativeServer {
    App* app = nullptr;
    std::shared_ptr<SessionRegistry> registry;
    db::Pool pool;
    std::uint16_t port = 0;
};

// The running server, or null while it is not running (before start(), or after a failed
// bind: then agent sessions start without the native tools).
const NativeServer* server();

// Binds 127.0.0.1 on a port the system chooses and starts serving on the I/O thread. A second
// call does nothing. Failures are printed to standard error ("tavlin mcp: ...") and leave the
// server not running; the program goes on.
void start(db::Pool pool, App& app);

// For an engine that writes its own tool-server configuration and approval hook.
struct Loopback {
    std::string token;
    std::uint16_t port = 0;
    TokenGuard guard;
};
// Nothing when the server is not running.
std::optional<Loopback> mint_loopback(const std::string& workspace_id, const std::string& thread_id);

// For an engine configured on its command line: adds the three "-c" overrides naming the
// server "tavlin" at http://127.0.0.1:<port>/mcp with its token in TAVLIN_MCP_TOKEN, and sets
// that variable in the child's environment (the token never goes on the command line).
// Nothing, and the command unchanged, when the server is not running.
std::optional<TokenGuard> inject(process::Spec& command, const std::string& workspace_id,
                                 const std::string& thread_id);

}  // namespace pelko::mcp_native
