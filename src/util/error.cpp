#include "util/error.hpp"

namespace pelko {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string message, std::vector<std::string> causes) {
    chain_.reserve(causes.size() + 1);
    chain_.push_back(std::move(message));
    for (auto& cause : causes) chain_.push_back(std::move(cause));
}

std::string Error::full() const {
    std::string joined;
    for (const auto& part : chain_) {
        if (!joined.empty()) joined += ": ";
        joined += part;
    }
    return joined;
}

Error Error::context(std::string outer) const { return Error(std::move(outer), chain_); }

Error caused_by(std::string outer, const std::exception& cause) {
    if (const auto* error = dynamic_cast<const Error*>(&cause)) return error->context(std::move(outer));
    return Error(std::move(outer), {cause.what()});
}

Error prefixed(std::string_view prefix, const std::exception& cause) {
    std::vector<std::string> chain{cause.what()};
    if (const auto* error = dynamic_cast<const Error*>(&cause)) chain = error->chain();
    chain.front().insert(0, prefix);
    std::string outer = std::move(chain.front());
    chain.erase(chain.begin());
    return Error(std::move(outer), std::move(chain));
}

std::string full_message(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->full();
    return e.what();
}

}  // namespace pelko
