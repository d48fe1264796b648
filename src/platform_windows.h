// Windows: kernel32 is the real thing; only thread identity and the
// "is it still mapped" query are added.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {

using ThreadId = DWORD;

inline ThreadId currentThread() { return GetCurrentThreadId(); }
inline bool isCurrentThread(ThreadId id) { return id == GetCurrentThreadId(); }

// A process-wide lock with static initialisation.
class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }

private:
    SRWLOCK srw = SRWLOCK_INIT;
};

// True while some part of the process still holds the module.
inline bool isLoaded(const char* name) { return GetModuleHandleA(name) != nullptr; }

// Keeps the module mapped until the process ends.
inline void pinLoaded(const char*) {}

// Process state that the interpreter's start-up would change and that the
// host needs back. Ruby 1.8 on Windows touches nothing the JVM relies on.
class HostState {
public:
    bool capture(HINSTANCE) { return true; }
    void restoreHostOwned() const {}
    void restoreAll() const {}
};

// Ruby 1.8 runs on the caller's own stack.
class RubyStack {
public:
    bool allocate() { return true; }
    void release() {}
    template <class Work>
    void run(Work& work) const {
        work();
    }
};

// Nothing to lift on Windows: the interpreter does not probe the stack.
class StackProbeGuard {};

}  // namespace platform
