#pragma once

#include <atomic>

// The flags by which other capture paths tell meeting detection that the microphone is theirs. They
// stand below every feature, so dictation can set them without including the meetings area, which
// includes dictation.
namespace pelko::meetings::policy {

// True while dictation holds the microphone stream open, so that its own use of the microphone is
// never taken for a meeting. Written with release ordering, read with acquire.
inline std::atomic<bool> DICTATION_CAPTURING{false};
// True while a circle captures audio; the same ordering.
inline std::atomic<bool> CIRCLE_CAPTURING{false};

}  // namespace pelko::meetings::policy
