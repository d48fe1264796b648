// A stack of its own for the interpreter, on the thread that runs it. A
// Java thread's stack is small (1 MiB by default), ends in the JVM's guard
// pages, and calls come from varying depths: Ruby code recursing through C
// functions ran past Ruby's own checks into those pages and the JVM died.
// Ruby gets the stack size it is made for, with a guard page of its own.
// Address space only; pages are used as touched.
//
// On Linux the calling thread switches its stack pointer to it and back; on
// Windows it is a fiber of the calling thread, which keeps the thread's
// stack bounds in the TEB right, so the guard page, SEH and VirtualQuery see
// the stack Ruby runs on (Ruby 1.8 also takes its stack limit and the top of
// the stack its collector scans from where ruby_init ran).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace platform {

class RubyStack {
public:
    static constexpr size_t kSize = 64u << 20;
    // What Ruby may use of it where it must be told: 1.8 checks its depth
    // only now and then, so it keeps a megabyte below that for its own
    // frames, as it does on a thread's stack.
    static constexpr size_t kRubyLimit = kSize - (1u << 20);

    RubyStack() = default;
    RubyStack(const RubyStack&) = delete;
    RubyStack& operator=(const RubyStack&) = delete;

    bool allocate();
    void release();

    // Runs work on this stack and comes back (on the caller's stack when
    // none is allocated). work must not throw: nothing unwinds from one
    // stack to the other.
    template <class Work>
    void run(Work& work) const {
        call([](void* w) { (*static_cast<Work*>(w))(); }, &work);
    }

#ifdef _WIN32
    // What running out of the fiber becomes: raise runs on what is left of
    // it, in place of the code that ran out, and never returns (it jumps to
    // a frame further up). Only the code of the module `code` is cut off,
    // and never while busy() says it can't be (Ruby's collector runs);
    // other code runs on into the reserve and is looked at again deeper
    // down, until the reserve is nearly gone. A null raise: nothing is
    // done, and an overflow ends the process.
    void onOverflow(HINSTANCE code, int(__cdecl* busy)(), void(__cdecl* raise)());
#endif

private:
    void call(void (*function)(void*), void* argument) const;

#ifdef _WIN32
    static void WINAPI fiberMain(void* self);
    static LONG CALLBACK overflowed(EXCEPTION_POINTERS* exception);
    [[noreturn]] static void cutOff();
    // In place of the C runtime's longjmp for the interpreter, by which
    // each raise lands where it is rescued.
    [[noreturn]] static void __cdecl landing(void* target, int value);
    bool interruptible(const void* instruction) const;
    // The guard page back after an overflow, for the next one: below sp,
    // once the frames that overflowed are gone.
    void guardBelow(uintptr_t sp) const;
    void rearm() const;

    // Kept below an overflow for the code that handles it.
    static constexpr unsigned long kReserve = 256u << 10;

    void* fiber = nullptr;
    void* handler = nullptr;
    const char* codeStart = nullptr;
    const char* codeEnd = nullptr;
    int(__cdecl* busy)() = nullptr;
    void(__cdecl* raise)() = nullptr;
    mutable bool unguarded = false;  // an overflow took the guard page, none is back yet
    mutable uintptr_t floor = 0;     // the stack's lowest address
    mutable char* nextLook = nullptr;
    bool converted = false;  // the thread was made a fiber for it
    // The call in flight, for the fiber to pick up.
    mutable void* caller = nullptr;
    mutable void (*function)(void*) = nullptr;
    mutable void* argument = nullptr;
#else
    void* base = nullptr;  // the mapping, guard first (on Linux, the alternate stack before it)
    char* top = nullptr;
#endif
};

}  // namespace platform
