#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/db.hpp"
#include "tools/mcp_native.hpp"

// Inside the native tool server: the HTTP layer on its one I/O thread and the MCP transport
// behind "/mcp". Only mcp_native.cpp and the tests reach this.
namespace pelko::mcp_native::detail {

// The MCP transport's timings. The defaults are the ones the engines are built against;
// tests shorten them before they open sessions.
struct TransportSettings {
    // A new session that has not sent its initialized notification by then is closed.
    std::chrono::milliseconds init_wait{std::chrono::seconds(60)};
    // A session without any message in either direction for this long is closed, unless a
    // request of it is still being answered.
    std::chrono::milliseconds idle{std::chrono::seconds(300)};
    // Comment lines on every open event stream, so proxies and clients see it alive.
    std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
    // The reconnection hint sent at the start of every event stream.
    int retry_ms = 3000;
};
// Read on the I/O thread; tests change them through set_transport_settings(), which applies
// the change on that thread.
const TransportSettings& transport_settings();
void set_transport_settings(const TransportSettings& settings);

// The I/O context that serves every connection; its thread starts on first use and runs until
// the process ends.
boost::asio::io_context& io_context();

// The bind steps of start-up on `address`, port chosen by the system. start() uses loopback;
// tests pass an address that cannot be bound. Prints the documented message and leaves the
// server not running on failure.
void start_on(const std::string& address, db::Pool pool, App& app);

// Serves the router behind the bearer-token layer on the bound acceptor, on the I/O thread.
void serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<SessionRegistry> registry, db::Pool pool,
           App& app);

}  // namespace pelko::mcp_native::detail
