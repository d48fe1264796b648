// The library's alternate signal stacks: the interpreter's thread's and one
// for each thread that Ruby makes. The fault dispatcher runs on them, and
// through it Ruby's overflow handler and the JVM's handler with its whole
// crash report, which Ruby's own 16 KiB alternate stack, without a guard
// page, can't hold. Each says whose it is, so that the dispatcher knows a
// thread of Ruby's by the stack it runs on, however many there are.
#pragma once

#include <signal.h>

#include <cstddef>

namespace platform {
namespace fault_stack {

// Address space for one, with a guard page below; null when there is none.
void* map();
void unmap(void* region);
// The same in a part of a larger mapping: how much it takes, and its guard
// page made.
size_t regionSize();
bool prepare(void* region);

// Makes region the calling thread's alternate stack, marked as a thread of
// Ruby's or as the interpreter's thread.
bool install(void* region, bool rubyThread);

// The calling thread runs on one of Ruby's threads' stacks. Safe in a
// signal handler.
bool onRubyThread();

// The replacement for sigaltstack in the interpreter's objects and what
// they find by name: a thread that has one of the library's keeps it.
int shieldedSigaltstack(const stack_t* stack, stack_t* previous);

}  // namespace fault_stack
}  // namespace platform
