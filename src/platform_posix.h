// POSIX: kernel32's library calls over dlopen/dlsym/dlclose, with the same
// names and meaning, plus the process state that an interpreter started
// inside a JVM must hand back.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstddef>

using HINSTANCE = void*;
using FARPROC = void*;

// NULL when the library can't be loaded.
inline HINSTANCE LoadLibraryA(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// NULL when the symbol is absent.
inline FARPROC GetProcAddress(HINSTANCE library, const char* name) { return dlsym(library, name); }

// Nonzero on success, as on Windows.
inline int FreeLibrary(HINSTANCE library) { return dlclose(library) == 0; }

namespace platform {

// A process-wide lock with static initialisation.
class Lock {
public:
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

inline bool isLoaded(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// The word that the already loaded library name exports as variable; 0
// when the library is not loaded or has no such variable.
inline unsigned long loadedVariable(const char* name, const char* variable) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    auto* address = static_cast<const unsigned long*>(dlsym(handle, variable));
    unsigned long value = address != nullptr ? *address : 0;
    dlclose(handle);
    return value;
}

// Marks an already loaded library as never to be unmapped.
inline void pinLoaded(const char* name) {
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

// Keeps this library mapped until the process ends: once it has started the
// interpreter, the interpreter's imports, the process's fault handler and
// Ruby's threads run its code, whatever happens to the class loader that
// loaded it.
void pinSelf();

// The signal state the interpreter would change: the process's signal
// dispositions, and the calling thread's alternate stack and signal mask.
// The JVM owns the handlers it installed (SIGSEGV for implicit null checks
// and safepoints, SIGINT for shutdown hooks, ...); one replaced for even a
// moment can take the JVM down.
class HostState {
public:
    // Captures the state and shields the host's handlers from the
    // interpreter library: from now on its sigaction and signal calls on a
    // signal that already had a disposition other than the default only
    // change a private copy, which Ruby reads back as if installed. Signals
    // that had none, Ruby gets for real (it wakes its threads with
    // SIGVTALRM). Ruby also learns the bounds of the RubyStack as its
    // thread's stack.
    bool capture(HINSTANCE interpreter);

    // Gives back the mask, and where the shield could not be put up, what
    // was captured for host-owned signals. Where the host owns SIGSEGV and
    // Ruby asked for it too, puts the fault dispatcher in front of the
    // host's handler, with an alternate stack for this thread to run it on.
    void restoreHostOwned();

    // Every disposition the interpreter installed back as captured, the
    // alternate stack and mask too; the dispatcher and the shield come off.
    // Handlers that the host installed since start stay.
    void restoreAll();

private:
    static constexpr int kSignals = NSIG;

    void restore(int sig) const;

    bool shieldActive = false;
    struct sigaction actions[kSignals] = {};
    bool captured[kSignals] = {};
    stack_t altstack = {};
    sigset_t mask = {};
    void* faultStack = nullptr;  // the alternate stack the dispatcher runs on
};

// A stack of its own for the interpreter, on the thread that runs it. A
// Java thread's stack is small (1 MiB by default) and ends in the JVM's
// guard pages: Ruby code recursing through C functions ran past Ruby's own
// checks into them and the JVM died. Ruby gets the stack size it is made
// for, with a guard page of its own. Address space only; pages are used as
// touched.
class RubyStack {
public:
    static constexpr size_t kSize = 64u << 20;

    RubyStack() = default;
    RubyStack(const RubyStack&) = delete;
    RubyStack& operator=(const RubyStack&) = delete;

    bool allocate();
    void release();

    // Runs work on this stack (on the caller's when none is allocated).
    // work must not throw: nothing unwinds from one stack to the other.
    template <class Work>
    void run(Work& work) const {
        call([](void* w) { (*static_cast<Work*>(w))(); }, &work);
    }

private:
    void call(void (*function)(void*), void* argument) const;

    void* base = nullptr;
    char* top = nullptr;
};

}  // namespace platform
