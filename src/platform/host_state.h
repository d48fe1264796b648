// Process-wide state that the interpreter's load, start and stop would take
// from the host, the JVM. It owns what it installed: one handler replaced
// for even a moment can take the JVM down.
//
// Linux: the signal dispositions (the JVM's SIGSEGV for implicit null
// checks and safepoints, SIGINT for shutdown hooks, ...), the calling
// thread's alternate stack and signal mask, and what Ruby does to the
// process (children, waits, exec, the stack limit, environ).
// Windows: the unhandled-exception filter (a JVM such as Avian turns
// hardware faults into NullPointerExceptions through it) and the C
// runtime's signal() handlers (Ruby installs SIGINT's, which also decides
// what the runtime's console control handler does with Ctrl-C, and leaves
// SIGSEGV's and SIGTERM's pointing into its unloaded DLL after stop).
#pragma once

#include "platform.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace platform {

class HostState {
public:
    // Before the interpreter library is loaded: its constructors (on
    // Windows its DLL's start-up code) run inside the load, so what they
    // could change is saved here. Linux: every disposition and the calling
    // thread's mask and alternate stack; Windows: the filter.
    void saveBeforeLoad();

    // What the load changed since saveBeforeLoad, put back: after a library
    // that start then refused is released, and on Linux at capture, so that
    // a constructor's change is never taken for the host's. Once for each
    // saveBeforeLoad; nothing when nothing was saved.
    void undoLoad();

    // Before the interpreter initialises. Linux: captures the signal state
    // and shields the host from the interpreter library (see
    // linux/shield/signal_shield.h); Ruby also learns the bounds of the
    // RubyStack as its thread's stack. Where the shield can't go up, the
    // host's handlers are still given back after start.
    void capture(HINSTANCE interpreter);

    // After the interpreter's start: the host's state back. Linux: where the
    // host owns SIGSEGV and Ruby asked for it too, the fault dispatcher goes
    // in front of the host's handler.
    void restoreHostOwned();

    // After its finalisation, while its library is still mapped: what the
    // interpreter installed, or what points into its library, goes back to
    // what was captured; what the host installed meanwhile stays. Linux: the
    // dispatcher and the shield come off.
    void restoreAll();

private:
    bool loadSaved = false;
#ifdef _WIN32
    static constexpr int kSignals = 7;
    using Handler = void (*)(int);

    bool insideInterpreter(const void* address) const;

    HINSTANCE library = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    Handler handlers[kSignals] = {};
#else
    static constexpr int kSignals = NSIG;

    void restore(int sig) const;

    struct sigaction beforeLoad[kSignals] = {};
    bool savedBeforeLoad[kSignals] = {};
    sigset_t maskBeforeLoad = {};
    stack_t altstackBeforeLoad = {};
    bool shieldActive = false;
    struct sigaction actions[kSignals] = {};
    bool captured[kSignals] = {};
    stack_t altstack = {};
    sigset_t mask = {};
#endif
};

}  // namespace platform
