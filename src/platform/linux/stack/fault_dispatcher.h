// In front of the host's SIGSEGV handler while Ruby is started: a fault
// that is Ruby's goes to Ruby's handler, every other one to the host's.
#pragma once

#include <signal.h>

namespace platform {
namespace fault_dispatcher {

// Puts the dispatcher in front of the SIGSEGV handler installed now, with
// an alternate stack of its own for the calling thread, when the host owns
// SIGSEGV and Ruby asked for it too (rubys is what Ruby asked for, its
// handler for its stack overflowing). False, with nothing installed,
// otherwise.
bool install(const struct sigaction& rubys, bool hostOwned);

// The host's handler back in place, if the dispatcher is still installed.
void remove();

// Unmaps the dispatcher's alternate stack; call once the thread's own
// alternate stack is back.
void releaseStack();

}  // namespace fault_dispatcher
}  // namespace platform
