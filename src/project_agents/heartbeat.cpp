#include "project_agents/heartbeat.hpp"

#include <unicode/uchar.h>

#include "util/unicode.hpp"

namespace pelko::heartbeat {
namespace {

constexpr std::string_view TOKEN_FIRST = "heartbeat";
constexpr std::string_view TOKEN_SECOND = "ok";
constexpr std::size_t TOKEN_BYTES = 12;
// A remark of at most this many characters beside the token still counts as silence.
constexpr std::size_t MAX_SILENT_REMARK = 300;
constexpr std::string_view DRESSING_MARKS = "!#*,.:;_`";

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(word[i])) return false;
    }
    return true;
}

// The code point that ends just before `end`, and where it starts.
char32_t previous_code_point(std::string_view text, std::size_t end, std::size_t& start) {
    start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t at = start;
    return unicode::detail::next_code_point(text, at);
}

// The text without the leading and trailing code points for which `drop` holds.
template <class P>
std::string_view trim_if(std::string_view text, P&& drop) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!drop(unicode::detail::next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = 0;
        if (!drop(previous_code_point(text, end, start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    unicode::for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

bool is_token_at_start(std::string_view text) {
    return token_len_at_start_of(text, TOKEN_FIRST, TOKEN_SECOND) == TOKEN_BYTES;
}

}  // namespace

bool is_token_dressing(char32_t c) {
    return is_white_space(c) ||
           (c < 0x80 && DRESSING_MARKS.find(static_cast<char>(c)) != std::string_view::npos);
}

std::string_view trim_token_dressing(std::string_view text) { return trim_if(text, is_token_dressing); }

std::optional<std::size_t> token_len_at_start_of(std::string_view text, std::string_view first,
                                                 std::string_view second) {
    std::size_t length = first.size() + 1 + second.size();
    if (text.size() < length || !starts_with_ignoring_ascii_case(text, first)) return std::nullopt;
    char separator = text[first.size()];
    if (separator != ' ' && separator != '-' && separator != '_') return std::nullopt;
    if (!starts_with_ignoring_ascii_case(text.substr(first.size() + 1), second)) return std::nullopt;
    if (text.size() > length && is_continuation(static_cast<unsigned char>(text[length])))
        return std::nullopt;
    return length;
}

std::optional<std::string> strip_heartbeat_token(std::string_view reply) {
    std::string_view trimmed = trim_if(reply, is_white_space);
    if (trimmed.empty()) return std::nullopt;
    std::string_view bare = trim_token_dressing(trimmed);
    if (bare.size() == TOKEN_BYTES && is_token_at_start(bare)) return std::nullopt;

    std::string_view remainder;
    if (is_token_at_start(bare)) {
        std::size_t after = TOKEN_BYTES;
        if (!is_token_dressing(unicode::detail::next_code_point(bare, after))) return std::string(trimmed);
        remainder = trim_token_dressing(bare.substr(TOKEN_BYTES));
    } else if (bare.size() >= TOKEN_BYTES &&
               !is_continuation(static_cast<unsigned char>(bare[bare.size() - TOKEN_BYTES])) &&
               is_token_at_start(bare.substr(bare.size() - TOKEN_BYTES))) {
        std::size_t token_start = bare.size() - TOKEN_BYTES;
        std::size_t before = 0;
        if (!is_token_dressing(previous_code_point(bare, token_start, before))) return std::string(trimmed);
        remainder = trim_token_dressing(bare.substr(0, token_start));
    } else {
        return std::string(trimmed);
    }
    if (count_characters(remainder) <= MAX_SILENT_REMARK) return std::nullopt;
    return std::string(remainder);
}

std::string normalize_alert(std::string_view alert) {
    std::string joined;
    std::size_t word_start = std::string_view::npos;
    auto close_word = [&](std::size_t end) {
        if (word_start == std::string_view::npos) return;
        if (!joined.empty()) joined += ' ';
        joined.append(alert.substr(word_start, end - word_start));
        word_start = std::string_view::npos;
    };
    unicode::for_each_code_point(alert, [&](char32_t c, std::size_t offset, std::size_t) {
        if (is_white_space(c)) {
            close_word(offset);
        } else if (word_start == std::string_view::npos) {
            word_start = offset;
        }
    });
    close_word(alert.size());
    return unicode::to_lower(joined);
}

void forget_run(const db::Pool& pool, const std::string& task_run_id) {
    static constexpr std::string_view SQL = R"(delete from heartbeat_runs where task_run_id = $1)";
    pool.acquire()->exec(SQL, {db::param(task_run_id)});
}

HeartbeatOutcome finalize(const db::Pool& pool, const std::string& task_run_id, std::string_view reply) {
    static constexpr std::string_view RUN = R"(select task_id from heartbeat_runs where task_run_id = $1)";
    // The age is judged by the database's clock, the one that stamped the stored alert.
    static constexpr std::string_view LAST_ALERT =
        R"(select last_alert_text, last_alert_at, now() - last_alert_at < interval '86400 seconds' as recent from heartbeat_state where task_id = $1)";
    static constexpr std::string_view REMEMBER =
        R"(update heartbeat_state set last_alert_text = $2, last_alert_at = now() where task_id = $1)";

    db::Result run = pool.acquire()->exec(RUN, {db::param(task_run_id)});
    if (run.rows() == 0) return {HeartbeatOutcome::Kind::NotHeartbeat, {}};
    std::string task_id = run.text(0, 0);
    forget_run(pool, task_run_id);

    std::optional<std::string> alert = strip_heartbeat_token(reply);
    if (!alert) return {HeartbeatOutcome::Kind::Silent, {}};
    std::string normal = normalize_alert(*alert);
    db::Result last = pool.acquire()->exec(LAST_ALERT, {db::param(task_id)});
    if (last.rows() > 0 && last.get(0, 0) == normal && last.get(0, 1) && last.get(0, 2) == "t") {
        return {HeartbeatOutcome::Kind::Silent, {}};
    }
    pool.acquire()->exec(REMEMBER, {db::param(task_id), db::param(normal)});
    return {HeartbeatOutcome::Kind::Alert, std::move(*alert)};
}

}  // namespace pelko::heartbeat
