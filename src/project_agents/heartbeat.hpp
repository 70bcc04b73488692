#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

// Heartbeat rounds: unattended agent rounds of a task of kind "heartbeat", whose reply is the
// silent token "HEARTBEAT_OK" when there is nothing to say and an alert otherwise, and the
// bookkeeping of the runs in flight and of the last alert delivered per task.
namespace pelko::heartbeat {

// The characters trimmed around a token: every Unicode White_Space character and
// ! # * , . : ; _ `.
bool is_token_dressing(char32_t c);

// The text without the dressing characters at both ends.
std::string_view trim_token_dressing(std::string_view text);

// The byte length of `first`, one separator (a blank, "-" or "_") and `second` when they
// stand at the start of `text`, letters compared without regard to ASCII case and the match
// ending on a character boundary; none otherwise.
std::optional<std::size_t> token_len_at_start_of(std::string_view text, std::string_view first,
                                                 std::string_view second);

// The alert of a reply: none when the reply is blank, or when it carries the silent token at
// its start or end beside at most 300 characters of remark; the text beside the token when
// that is longer; the trimmed reply when it carries no token at either end.
std::optional<std::string> strip_heartbeat_token(std::string_view reply);

// The alert's words joined by single blanks and lower-cased, so that alerts differing only
// in spacing or case compare equal.
std::string normalize_alert(std::string_view alert);

// Forgets the run in flight.
void forget_run(const db::Pool& pool, const std::string& task_run_id);

// What a completed heartbeat turn delivers.
struct HeartbeatOutcome {
    enum class Kind {
        // The run is not a heartbeat round.
        NotHeartbeat,
        // Nothing to deliver: the token, or the alert delivered in the last 24 hours.
        Silent,
        // `alert` is to be delivered.
        Alert,
    };
    Kind kind = Kind::NotHeartbeat;
    std::string alert;
};

// Ends the heartbeat run whose turn completed with `reply`: forgets the run and decides
// whether its alert is new, remembering a new one (in normal form) with the time. Throws
// database errors.
HeartbeatOutcome finalize(const db::Pool& pool, const std::string& task_run_id, std::string_view reply);

}  // namespace pelko::heartbeat
