// POSIX: kernel32's library calls over dlopen/dlsym/dlclose, with the same
// names and meaning, plus the process state that an interpreter started
// inside a JVM must hand back.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

using HINSTANCE = void*;
using FARPROC = void*;

// NULL when the library can't be loaded.
inline HINSTANCE LoadLibraryA(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// NULL when the symbol is absent.
inline FARPROC GetProcAddress(HINSTANCE library, const char* name) { return dlsym(library, name); }

// Nonzero on success, as on Windows.
inline int FreeLibrary(HINSTANCE library) { return dlclose(library) == 0; }

namespace platform {

using ThreadId = pthread_t;

inline ThreadId currentThread() { return pthread_self(); }
inline bool isCurrentThread(ThreadId id) { return pthread_equal(id, pthread_self()) != 0; }

inline bool isLoaded(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// Marks an already loaded library as never to be unmapped.
inline void pinLoaded(const char* name) {
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

// Signal dispositions and the alternate signal stack of the calling thread.
// The JVM owns the handlers it installed (SIGSEGV for null checks and
// safepoints, SIGINT for shutdown hooks, ...); an interpreter that replaces
// them kills the JVM on its next implicit null check.
class HostState {
public:
    bool capture() {
        for (int sig = 1; sig < kSignals; ++sig) captured[sig] = sigaction(sig, nullptr, &actions[sig]) == 0;
        return sigaltstack(nullptr, &altstack) == 0;
    }

    // Gives back every handler that was installed before, keeping what the
    // interpreter added where there was none (it wakes its threads with
    // SIGVTALRM). The alternate stack goes back too: the interpreter frees its
    // own when it finalises.
    void restoreHostOwned() const {
        for (int sig = 1; sig < kSignals; ++sig)
            if (captured[sig] && actions[sig].sa_handler != SIG_DFL) restore(sig);
        sigaltstack(&altstack, nullptr);
    }

    // Everything exactly as it was when captured.
    void restoreAll() const {
        for (int sig = 1; sig < kSignals; ++sig)
            if (captured[sig]) restore(sig);
        sigaltstack(&altstack, nullptr);
    }

private:
    static constexpr int kSignals = NSIG;

    void restore(int sig) const {
        if (sig == SIGKILL || sig == SIGSTOP) return;
        sigaction(sig, &actions[sig], nullptr);
    }

    struct sigaction actions[kSignals] = {};
    bool captured[kSignals] = {};
    stack_t altstack = {};
};

// While alive, RLIMIT_STACK's soft limit is unlimited. Ruby probes the whole
// stack of the initialising thread unless it is; on a Java thread that probe
// runs into the JVM's guard pages.
class StackProbeGuard {
public:
    StackProbeGuard() {
        if (getrlimit(RLIMIT_STACK, &saved) != 0) return;
        if (saved.rlim_cur == RLIM_INFINITY) {
            lifted = true;
            return;
        }
        struct rlimit unlimited = saved;
        unlimited.rlim_cur = RLIM_INFINITY;
        changed = lifted = setrlimit(RLIMIT_STACK, &unlimited) == 0;
    }
    ~StackProbeGuard() {
        if (changed) setrlimit(RLIMIT_STACK, &saved);
    }
    StackProbeGuard(const StackProbeGuard&) = delete;
    StackProbeGuard& operator=(const StackProbeGuard&) = delete;

    bool ok() const { return lifted; }

private:
    struct rlimit saved = {};
    bool lifted = false;
    bool changed = false;
};

}  // namespace platform
