#include "core/argument_refusal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/db.hpp"

namespace pelko::db {

namespace {

// The longest text in the value, its members and elements included; with `nul`, only texts that
// hold a NUL count.
std::size_t longest_text(const nlohmann::json& value, bool nul) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return !nul || text.find('\0') != std::string::npos ? text.size() : 0;
    }
    std::size_t longest = 0;
    if (value.is_structured()) {
        for (const auto& member : value) longest = std::max(longest, longest_text(member, nul));
    }
    return longest;
}

// Shorter texts fit any column and index of the database, so a refusal of size is never theirs.
constexpr std::size_t SHORTEST_TOO_LARGE = 2000;

}  // namespace

std::optional<std::string> argument_refusal(const nlohmann::json& args, const std::exception& failure) {
    const Refusal refusal = refusal_of(failure);
    if (refusal == Refusal::Other || !args.is_object()) return std::nullopt;
    const bool nul = refusal == Refusal::Nul;
    std::string key;
    std::size_t longest = 0;
    for (const auto& [name, value] : args.items()) {
        const std::size_t length = longest_text(value, nul);
        if (length > longest) {
            key = name;
            longest = length;
        }
    }
    if (key.empty()) return std::nullopt;
    if (nul) return fmt::format("argument `{}` holds a NUL character, which the database cannot take", key);
    if (longest < SHORTEST_TOO_LARGE) return std::nullopt;
    return fmt::format("argument `{}` is too long for the database ({} bytes)", key, longest);
}

}  // namespace pelko::db
