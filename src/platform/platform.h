// The few operating-system services the library needs, under the names the
// Windows build uses, so that the rest of the code reads the same
// everywhere. Knows neither Java nor Ruby.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>

// kernel32's library calls over dlopen, dlsym and dlclose, with the same
// names and meaning.
using HINSTANCE = void*;
using FARPROC = void*;

// NULL when the library can't be loaded.
inline HINSTANCE LoadLibraryA(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// NULL when the symbol is absent.
inline FARPROC GetProcAddress(HINSTANCE library, const char* name) { return dlsym(library, name); }

// Nonzero on success, as on Windows.
inline int FreeLibrary(HINSTANCE library) { return dlclose(library) == 0; }
#endif

// The C calling convention, which a function pointer must name where the
// compiler's default may differ (32-bit Windows).
#ifdef _WIN32
#define VANTREL_CDECL __cdecl
#else
#define VANTREL_CDECL
#endif

namespace platform {

// A process-wide lock with static initialisation.
class Lock {
public:
#ifdef _WIN32
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
#else
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }
#endif

private:
#ifdef _WIN32
    SRWLOCK srw = SRWLOCK_INIT;
#else
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// The one owner of a loaded library's handle: released when the owner
// ends, unless free() released it before.
class Library {
public:
    explicit Library(HINSTANCE handle = nullptr) : handle(handle) {}
    ~Library() { free(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            free();
            handle = other.handle;
            other.handle = nullptr;
        }
        return *this;
    }

    explicit operator bool() const { return handle != nullptr; }
    HINSTANCE get() const { return handle; }

    // True exactly when the platform reports the library released (on
    // Windows: unmapped, as FreeLibrary only drops one reference and
    // whatever imports the DLL keeps it); the owner holds nothing
    // afterwards either way.
    bool free() {
        if (handle == nullptr) return false;
        HINSTANCE released = handle;
        handle = nullptr;
        if (::FreeLibrary(released) == 0) return false;
#ifdef _WIN32
        HMODULE still = nullptr;
        return !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(released), &still);
#else
        return true;
#endif
    }

private:
    HINSTANCE handle;
};

// This copy's claim to be the one that starts the process's interpreter.
// Every copy of the library (another file, loaded by another class loader)
// has data of its own and its own lock, and the interpreter's own record
// that it is initialised appears only while it initialises. The claim is
// granted to one copy in the process at a time, goes with the process,
// and no other process can take it.
class ProcessClaim {
public:
    // True when this copy holds the claim (already, or from now on); false
    // when another copy in this process holds it, or it can't be had.
    bool take();
    // Lets go of it, for a start that never reached the interpreter.
    void give();
    // Holds it for good: this copy started the interpreter, and a later
    // start that gives up must not hand the process to another copy.
    void keep() { kept = true; }

private:
    bool kept = false;
#ifdef _WIN32
    HANDLE held = nullptr;
#else
    bool held = false;
#endif
};

// Why the last LoadLibraryA failed, for a message.
const char* loadError();

// True while some part of the process still holds the library.
bool isLoaded(const char* name);

// The word that the already loaded library name exports as variable; 0
// when the library is not loaded or has no such variable.
unsigned long loadedVariable(const char* name, const char* variable);

// Where a library can't be unloaded cleanly once it ran (Linux: Ruby's own
// threads and extensions keep it), marks it as never to be unmapped, so
// that a later dlclose can't pull it from under them.
void pinLoaded(const char* name);

// Keeps this library mapped until the process ends: once it has started the
// interpreter, the interpreter's imports, the process's fault handler and
// Ruby's threads run its code, whatever happens to the class loader that
// loaded it.
void pinSelf();

}  // namespace platform
