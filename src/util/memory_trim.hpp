#pragma once

// Handing the memory the process freed back to the system once a burst of work is over.
namespace pelko::memory {

// Asks for the allocator's free pages to be handed back once these calls have stopped for a
// moment (two seconds): a burst that calls this many times a second gets one trim at its end.
void trim_when_quiet();

// Hands the allocator's free pages back at once, for a step that has just let go of much and
// goes on to hold a lot for a while: what it let go of would otherwise stay resident beside it.
void trim_now();

}  // namespace pelko::memory
