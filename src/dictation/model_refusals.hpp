#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The model files the speech engine failed on at their load (refused by the check, or the engine
// aborted, crashed, hung or ran out of memory), each with what happened, kept in
// "dictation/refused-models.json" under the app data directory so that they survive a restart. A
// refusal holds for the file as it was: once the file is replaced or rewritten it is tried again.
// A model that is refused is never chosen by itself; the user's choosing it again forgets it.
namespace pelko::dictation::model {

// What happened when the file at `path` was last loaded, while the file is still the one that
// failed; none otherwise (never refused, replaced since, or gone).
std::optional<std::string> refusal_of(const std::filesystem::path& path);
// Keeps the refusal of the file at `path` as it is now; a failure to keep it is only logged.
void refuse(const std::filesystem::path& path, const std::string& reason);
// Forgets the refusal of `path`, if any; a failure to write is only logged.
void forget_refusal(const std::filesystem::path& path);

}  // namespace pelko::dictation::model
