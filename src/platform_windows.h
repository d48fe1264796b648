// Windows: kernel32 is the real thing; added are the "is it still mapped"
// queries, the host's process state and Ruby's own stack.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {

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

// The word that the already loaded module name exports as variable; 0 when
// the module is not loaded or has no such variable.
inline unsigned long loadedVariable(const char* name, const char* variable) {
    HMODULE module = GetModuleHandleA(name);
    if (module == nullptr) return 0;
    auto* address = reinterpret_cast<const unsigned long*>(GetProcAddress(module, variable));
    return address != nullptr ? *address : 0;
}

// Keeps this library mapped until the process ends, whatever happens to
// the class loader that loaded it: the interpreter may still call into it.
inline void pinSelf() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&pinSelf), &self);
}

// Process-wide state that the interpreter's load, start and stop would
// take from the host: the unhandled-exception filter (a JVM such as Avian
// turns hardware faults into NullPointerExceptions through it) and the C
// runtime's signal() handlers (Ruby installs SIGINT's, which also decides
// what the runtime's console control handler does with Ctrl-C, and leaves
// SIGSEGV's and SIGTERM's pointing into its unloaded DLL after stop).
class HostState {
public:
    // The filter as it was before the interpreter's DLL ran any code.
    void saveBeforeLoad();
    // The signal handlers, before the interpreter initialises.
    bool capture(HINSTANCE interpreter);
    // After the interpreter's start: everything back as it was.
    void restoreHostOwned() const;
    // After its finalisation, while its DLL is still mapped: what points
    // into the DLL, or was reset to the default, goes back; what the host
    // installed meanwhile stays.
    void restoreAll() const;

private:
    static constexpr int kSignals = 7;
    using Handler = void (*)(int);

    bool insideInterpreter(const void* address) const;

    HINSTANCE library = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    Handler handlers[kSignals] = {};
};

// A stack of its own for the interpreter: a fiber on the calling thread.
// Ruby 1.8 takes its stack limit and the top of the stack its collector
// scans from where ruby_init ran, and its green threads copy that stack;
// a Java thread's stack is small and the calls come from varying depths.
// The fiber keeps the thread's stack bounds in the TEB right, so the
// guard page, SEH and VirtualQuery see the stack Ruby runs on. Reserved,
// not committed: pages are used as touched.
class RubyStack {
public:
    static constexpr size_t kSize = 64u << 20;
    // What Ruby may use of it: 1.8 checks its depth only now and then, so
    // it keeps a megabyte below that for its own frames, as it does on a
    // thread's stack.
    static constexpr size_t kRubyLimit = kSize - (1u << 20);

    RubyStack() = default;
    RubyStack(const RubyStack&) = delete;
    RubyStack& operator=(const RubyStack&) = delete;

    bool allocate();
    void release();

    // Runs work on the fiber and comes back. work must not throw: nothing
    // unwinds from one stack to the other.
    template <class Work>
    void run(Work& work) const {
        call([](void* w) { (*static_cast<Work*>(w))(); }, &work);
    }

private:
    static void WINAPI fiberMain(void* self);
    void call(void (*function)(void*), void* argument) const;

    void* fiber = nullptr;
    bool converted = false;
    mutable void* caller = nullptr;
    mutable void (*function)(void*) = nullptr;
    mutable void* argument = nullptr;
};

}  // namespace platform
