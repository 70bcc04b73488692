#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko {

// The one error type: a message and the chain of causes beneath it, outermost first.
// Across the IPC boundary only the outermost message travels; start-up failures and
// background warnings print the whole chain joined by ": ".
class Error : public std::exception {
public:
    // What kind of failure lies at the bottom of the chain: one of the system beneath the
    // program (its database, a file, the network, a JSON text), or a refusal the program
    // made itself. Kept through context(), caused_by() and prefixed(), so a caller far up can
    // still tell a broken system from a wrong request.
    enum class Origin { Program, Database, Io, Http, Json };

    explicit Error(std::string message, Origin origin = Origin::Program);
    Error(std::string message, std::vector<std::string> causes, Origin origin = Origin::Program);

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The chain joined by ": ".
    std::string full() const;
    // A new error whose outermost message is `outer`, with this error's chain as its causes.
    Error context(std::string outer) const;

    const char* what() const noexcept override { return chain_.front().c_str(); }

    Origin origin() const { return origin_; }

private:
    std::vector<std::string> chain_;
    Origin origin_ = Origin::Program;
};

// The origin of any exception: an Error's own; a system or file-system error is Io, an error of
// the JSON library Json, anything else Program.
Error::Origin origin_of(const std::exception& e);

// `cause` beneath the new outermost message `outer`: an Error keeps its whole chain, a
// foreign exception's what() becomes the one cause.
Error caused_by(std::string outer, const std::exception& cause);

// `cause` reworded as `prefix` followed by its outermost message, with the rest of its
// chain kept beneath ("auth: " + the failure of the session store).
Error prefixed(std::string_view prefix, const std::exception& cause);

// Runs `body`; any exception it throws comes out as an Error with `outer` as its new
// outermost message (a foreign exception's what() becomes the cause).
template <class F>
auto with_context(std::string outer, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        throw caused_by(std::move(outer), e);
    }
}

// The chain of any exception, for the places that print it whole.
std::string full_message(const std::exception& e);

}  // namespace pelko
