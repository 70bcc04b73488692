#include "mcp/callback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include "net/loopback.hpp"
#include "util/error.hpp"

namespace pelko::mcp_oauth {

namespace {

constexpr std::string_view SUCCESS_PAGE =
    "<html><body style=\"font-family: sans-serif; padding: 40px\"><h3>Connected</h3>"
    "<p>You can close this window and return to Tavlin.</p></body></html>";
constexpr std::string_view OTHER_SIGN_IN =
    "This address is not the one of the sign-in Tavlin is waiting for (it may be left from an earlier "
    "attempt). Finish the sign-in in the window Tavlin opened.";

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

CallbackListener CallbackListener::bind_loopback() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error("binding the OAuth callback listener", {os_error(errno)});
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0)
        throw Error("binding the OAuth callback listener", {os_error(errno)});
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw Error(os_error(errno));
    return CallbackListener(std::move(fd), ntohs(address.sin_port));
}

bool wait_for_callback(const CallbackListener& listener, const std::string& state,
                       const std::function<void(const std::string& code)>& take,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds connection_limit) {
    std::exception_ptr failure;
    const auto handle = [&](const loopback::Request& request, loopback::Reply& reply) {
        const std::optional<std::string> code = request.last("code");
        const std::optional<std::string> error = request.last("error");
        if (!code && !error) {
            reply = loopback::Reply{404, "", ""};
            return loopback::Next::Wait;
        }
        if (request.last("state") != state) {
            reply = loopback::html_page(400, "Not this sign-in", OTHER_SIGN_IN);
            return loopback::Next::Wait;
        }
        if (!code) {
            reply = loopback::Reply{200, "", "Authorization declined"};
            failure =
                std::make_exception_ptr(Error(fmt::format("the server declined authorization: {} {}", *error,
                                                          request.last("error_description").value_or(""))));
            return loopback::Next::End;
        }
        try {
            take(*code);
            reply = loopback::Reply{200, "text/html", std::string(SUCCESS_PAGE)};
        } catch (const std::exception& e) {
            failure = std::current_exception();
            std::string why = full_message(e);
            if (!why.empty() && why.back() == '.') why.pop_back();
            reply = loopback::html_page(200, "Connection failed",
                                        fmt::format("Tavlin could not finish the connection: {}. Return to "
                                                    "Tavlin to try again.",
                                                    why));
        }
        return loopback::Next::End;
    };
    loopback::Served served;
    try {
        served = loopback::serve(listener.fd(), deadline, handle, connection_limit);
    } catch (const Error& e) {
        throw Error("accepting the OAuth callback", {e.full()});
    }
    if (failure) std::rethrow_exception(failure);
    return served == loopback::Served::Ended;
}

}  // namespace pelko::mcp_oauth
