#include "tools/audit.hpp"

#include <vector>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::audit {

namespace {

constexpr std::string_view TARGET = "pelko_lib::audit";

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t begin = std::string_view::npos;
    unicode::for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t) {
        if (unicode::is_white_space(cp)) {
            if (begin != std::string_view::npos) words.push_back(text.substr(begin, offset - begin));
            begin = std::string_view::npos;
        } else if (begin == std::string_view::npos) {
            begin = offset;
        }
    });
    if (begin != std::string_view::npos) words.push_back(text.substr(begin));
    return words;
}

// The length of "NAME=" when the word is a shell variable assignment, else 0.
std::size_t assignment_prefix(std::string_view word) {
    const std::size_t equals = word.find('=');
    if (equals == 0 || equals == std::string_view::npos) return 0;
    for (std::size_t at = 0; at < equals; ++at) {
        const char c = word[at];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && at > 0)) return 0;
    }
    return equals + 1;
}

}  // namespace

void record(const db::Pool& pool, const std::string& thread_id, const std::string& request_type,
            const std::string& target, const std::string& decision, const std::string& decided_by) {
    try {
        pool.acquire()->exec(
            R"(insert into agent_audit_outbox (thread_id, request_type, target, decision, decided_by) values ($1, $2, $3, $4, $5))",
            {db::param(thread_id), db::param(request_type), db::param(target), db::param(decision),
             db::param(decided_by)});
    } catch (const std::exception& e) {
        log::warn(TARGET, "agent audit: failed to record {}/{}: {}", request_type, decision, full_message(e));
    }
}

std::string command_target(std::string_view command) {
    const std::vector<std::string_view> words = words_of(command);
    for (std::string_view word : words) {
        if (assignment_prefix(word) == 0) return std::string(word);
    }
    if (words.empty()) return "";
    return std::string(words.front().substr(0, assignment_prefix(words.front())));
}

}  // namespace pelko::audit
