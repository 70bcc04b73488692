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

std::string full_message(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->full();
    return e.what();
}

}  // namespace pelko
