#include "util/error.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "util/unicode.hpp"

namespace pelko {

// Every message of an error may quote outside input (a parser's excerpt of the bytes it stopped
// at, a remote server's words, a value echoed back) and is then logged, stored, shown and sent
// as JSON: each is made valid UTF-8 and bounded here, the one place every error passes.
Error::Error(std::string message, Origin origin) : origin_(origin) {
    chain_.push_back(unicode::excerpt(message));
}

Error::Error(std::string message, std::vector<std::string> causes, Origin origin) : origin_(origin) {
    chain_.reserve(causes.size() + 1);
    chain_.push_back(unicode::excerpt(message));
    for (const auto& cause : causes) chain_.push_back(unicode::excerpt(cause));
}

std::string Error::full() const {
    std::string joined;
    for (const auto& part : chain_) {
        if (!joined.empty()) joined += ": ";
        joined += part;
    }
    return joined;
}

Error Error::context(std::string outer) const { return Error(std::move(outer), chain_, origin_); }

Error::Origin origin_of(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->origin();
    if (dynamic_cast<const std::system_error*>(&e) != nullptr) return Error::Origin::Io;
    if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) return Error::Origin::Json;
    return Error::Origin::Program;
}

Error caused_by(std::string outer, const std::exception& cause) {
    if (const auto* error = dynamic_cast<const Error*>(&cause)) return error->context(std::move(outer));
    return Error(std::move(outer), {cause.what()}, origin_of(cause));
}

Error prefixed(std::string_view prefix, const std::exception& cause) {
    std::vector<std::string> chain{cause.what()};
    if (const auto* error = dynamic_cast<const Error*>(&cause)) chain = error->chain();
    chain.front().insert(0, prefix);
    std::string outer = std::move(chain.front());
    chain.erase(chain.begin());
    return Error(std::move(outer), std::move(chain), origin_of(cause));
}

std::string full_message(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->full();
    return e.what();
}

}  // namespace pelko
