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

}  // namespace platform
