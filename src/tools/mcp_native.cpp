/*
 * Binds a loopback listener, publishes one process-wide server record, and mints the bearer tokens
 * that tie a spawned engine to its thread and workspace. Start-up must come first: until the
 * record is published, minting yields nothing and no token exists. The record and the serving code
 * share one registry, so a token minted here is visible there at once. Each minted token goes out
 * with a guard whose destruction takes it back out of that registry.
 */
#include "tools/mcp_native.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>

#include "tools/mcp_http_internal.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp_native {
namespace {

// The process-wide cell: set once, never replaced or cleared, so readers that saw it set use
// it without a lock. It is never freed either: the I/O thread serves until the process ends.
std::mutex cell_mutex;
std::atomic<const NativeServer*> published{nullptr};

// A hyphenated UUID has 36 characters; dropping its 4 hyphens leaves 32, so the two joined in a
// token give 64.
std::string simple_uuid() {
    std::string out;
    for (char c : uuid::random_v4())
        if (c != '-') out += c;
    return out;
}

std::string mint_for(const NativeServer& state, const std::string& workspace_id,
                     const std::string& thread_id) {
    // The thread comes first in the context but last in the parameters; both are strings, so a
    // swap would still compile.
    return state.registry->mint(SessionCtx{thread_id, workspace_id});
}

}  // namespace

std::string SessionRegistry::mint(SessionCtx ctx) {
    std::string token = simple_uuid() + simple_uuid();
    std::unique_lock lock(lock_);
    sessions_.insert_or_assign(token, std::move(ctx));
    return token;
}

std::optional<SessionCtx> SessionRegistry::get(const std::string& token) const {
    std::shared_lock lock(lock_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    // The copy is made while the shared lock is held, so a concurrent revoke cannot pull the entry
    // away from the caller.
    return it->second;
}

void SessionRegistry::revoke(const std::string& token) {
    std::unique_lock lock(lock_);
    sessions_.erase(token);
}

TokenGuard::TokenGuard(std::string token) : token_(std::move(token)) {}

TokenGuard::TokenGuard(TokenGuard&& other) noexcept : token_(std::move(other.token_)) {
    // A moved-from string has an unspecified value; clearing it ensures that only the new owner
    // revokes the token.
    other.token_.clear();
}

TokenGuard& TokenGuard::operator=(TokenGuard&& other) noexcept {
    if (this != &other) {
        // Takes the token held so far and revokes it when this block ends. Without the self-check
        // above, assigning a guard to itself would revoke its own live token.
        TokenGuard old(std::move(*this));
        token_ = std::move(other.token_);
        other.token_.clear();
    }
    return *this;
}

TokenGuard::~TokenGuard() {
    if (token_.empty()) return;
    if (const NativeServer* state = server()) state->registry->revoke(token_);
}

const NativeServer* server() { return published.load(std::memory_order_acquire); }

void start(db::Pool pool, App& app) { detail::start_on("127.0.0.1", std::move(pool), app); }

namespace detail {

void start_on(const std::string& address, db::Pool pool, App& app) {
    if (server()) return;
    auto registry = std::make_shared<SessionRegistry>();

    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    boost::system::error_code ec;
    tcp::acceptor acceptor(io_context());
    net::ip::address ip = net::ip::make_address(address, ec);
    // The socket is made here rather than by the library, which opens it without the
    // close-on-exec flag: an engine must never hold the tool server's port.
    const tcp protocol = ip.is_v6() ? tcp::v6() : tcp::v4();
    if (!ec) {
        int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
        } else {
            acceptor.assign(protocol, fd, ec);
            // The acceptor owns the descriptor only once assign succeeds; after a failure it must
            // be closed here or it leaks.
            if (ec) ::close(fd);
        }
    }
    if (!ec) acceptor.bind(tcp::endpoint(ip, 0), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        log::to_stderr("tavlin mcp: failed to bind loopback: " + ec.message());
        return;
    }
    acceptor.non_blocking(true, ec);
    if (ec) {
        log::to_stderr("tavlin mcp: set_nonblocking failed: " + ec.message());
        return;
    }
    // The bind asked for port 0, so the real number, which the engines' URLs need, can only be
    // read back from the socket.
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) {
        log::to_stderr("tavlin mcp: local_addr failed: " + ec.message());
        return;
    }

    {
        std::lock_guard lock(cell_mutex);
        // Two callers can both pass the unlocked check at the top and bind; the second to get here
        // returns, and its acceptor closes its own port.
        if (published.load(std::memory_order_relaxed)) return;
        // The release store pairs with the acquire load in server(), so a reader that sees the
        // pointer also sees the filled fields.
        published.store(new NativeServer{&app, registry, pool, local.port()}, std::memory_order_release);
    }
    serve(std::move(acceptor), std::move(registry), std::move(pool), app);
}

}  // namespace detail

std::optional<Loopback> mint_loopback(const std::string& workspace_id, const std::string& thread_id) {
    const NativeServer* state = server();
    if (!state) return std::nullopt;
    std::string token = mint_for(*state, workspace_id, thread_id);
    return Loopback{token, state->port, TokenGuard(token)};
}

std::optional<TokenGuard> inject(process::Spec& command, const std::string& workspace_id,
                                 const std::string& thread_id) {
    const NativeServer* state = server();
    if (!state) return std::nullopt;
    std::string token = mint_for(*state, workspace_id, thread_id);
    const std::string overrides[] = {
        "mcp_servers.tavlin.url=\"http://127.0.0.1:" + std::to_string(state->port) + "/mcp\"",
        "mcp_servers.tavlin.bearer_token_env_var=\"TAVLIN_MCP_TOKEN\"",
        "mcp_servers.tavlin.default_tools_approval_mode=\"approve\"",
    };
    for (const std::string& value : overrides) {
        command.argv.push_back("-c");
        command.argv.push_back(value);
    }
    // Drops any earlier entry for the variable, so the child gets just the token minted here.
    std::erase_if(command.set_env, [](const auto& entry) { return entry.first == "TAVLIN_MCP_TOKEN"; });
    command.set_env.emplace_back("TAVLIN_MCP_TOKEN", token);
    // The caller must keep this guard while the engine runs; discarding it revokes the token the
    // command already carries.
    return TokenGuard(std::move(token));
}

}  // namespace pelko::mcp_native
