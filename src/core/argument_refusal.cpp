#include "core/argument_refusal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/db.hpp"
#include "core/db_internal.hpp"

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

// Beside the argument texts rather than the connection, so that the parsers built on their own
// (the fuzz targets) take it without the database client.
Refusal refusal_of(const std::exception& failure) {
    const auto* statement = dynamic_cast<const StatementError*>(&failure);
    if (statement == nullptr) return Refusal::Other;
    const std::string& state = statement->sqlstate();
    if (state == internal::CHARACTER_NOT_IN_REPERTOIRE || state == internal::UNTRANSLATABLE_CHARACTER)
        return Refusal::Nul;
    if (state == internal::STRING_DATA_RIGHT_TRUNCATION || state == internal::PROGRAM_LIMIT_EXCEEDED)
        return Refusal::TooLarge;
    return Refusal::Other;
}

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
