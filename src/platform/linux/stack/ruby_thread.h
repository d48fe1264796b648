// The thread that runs the interpreter and the RubyStack it runs on, as the
// shield and the fault dispatcher read them (defined with the RubyStack, in
// ruby_stack.cpp). Safe in a signal handler.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>

namespace platform {
namespace ruby_thread {

// The calling thread is the interpreter's from now on, until unbind.
void bind();
void unbind();

// thread is the interpreter's and is inside Ruby now.
bool inRuby(pthread_t thread);
// thread is the interpreter's.
bool isOwner(pthread_t thread);
// The interpreter's thread is inside Ruby now; read on any thread.
bool ownerInside();

// address is on the RubyStack or its guard; in its guard.
bool onRubyStack(uintptr_t address);
bool inRubyStackGuard(uintptr_t address);

// The interpreter's thread's alternate stack, in the RubyStack's mapping
// right below its guard (a fault_stack region); null without a RubyStack.
void* faultStackRegion();

// The replacements for the interpreter's imports: what Ruby learns about its
// stack while it starts.
int shieldedGetattr(pthread_t thread, pthread_attr_t* attributes);
int shieldedGetrlimit(__rlimit_resource_t resource, struct rlimit* limit);

}  // namespace ruby_thread
}  // namespace platform
