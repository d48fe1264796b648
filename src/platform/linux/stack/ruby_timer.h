// Ruby's timer, which it arms when a signal arrives for it (from its
// handlers too, on any thread: a SIGCHLD of one of Java's children) so that
// its threads are interrupted every 100 ms until one of them has seen the
// signal. It goes to the interpreter's thread instead of the process, whose
// JVM threads would take it, and is armed in the kernel only while that
// thread is inside Ruby: outside, no Ruby code can run to see the signal,
// and after stop, with Ruby's handler gone, an expiry would end the process.
#pragma once

#include <signal.h>
#include <time.h>

namespace platform {
namespace ruby_timer {

// The interpreter's thread has entered Ruby or left it (the outermost call).
void ownerMoved();

// The replacements for the interpreter's imports.
int shieldedTimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer);
int shieldedTimerSettime(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* previous);
int shieldedTimerDelete(timer_t timer);

}  // namespace ruby_timer
}  // namespace platform
