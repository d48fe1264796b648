// The order in which the pieces of the shield go up and come down; each
// piece is in a file of its own.
#include "platform/host_state.h"

#include <pthread.h>

#include "platform/linux/stack/fault_dispatcher.h"
#include "platform/linux/shield/import_rebinding.h"
#include "platform/linux/stack/ruby_thread.h"
#include "platform/linux/shield/shield.h"
#include "platform/linux/shield/signal_shield.h"

namespace platform {

// A library's constructors run inside dlopen, on this thread, before any
// shield is up: they may set dispositions, this thread's mask or its
// alternate stack. Read through libc's own sigaction, past an interposer
// such as libjsig, which would keep a JVM signal's handler to itself.
void HostState::saveBeforeLoad() {
    signal_shield::findKernelSigaction();
    for (int sig = 1; sig < kSignals; ++sig)
        savedBeforeLoad[sig] = sig != SIGKILL && sig != SIGSTOP &&
                               signal_shield::kernelSigaction(sig, nullptr, &beforeLoad[sig]) == 0;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBeforeLoad);
    sigaltstack(nullptr, &altstackBeforeLoad);
    loadSaved = true;
}

// Only what differs is written: a handler that the JVM installed on
// another thread meanwhile stays, unless the load changed that very signal.
// Once: a later start that gives up before it loads anything must not put
// back what an earlier one saved.
void HostState::undoLoad() {
    if (!loadSaved) return;
    loadSaved = false;
    for (int sig = 1; sig < kSignals; ++sig) {
        struct sigaction now = {};
        if (savedBeforeLoad[sig] && signal_shield::kernelSigaction(sig, nullptr, &now) == 0 &&
            !signal_shield::Dispositions::same(now, beforeLoad[sig]))
            signal_shield::kernelSigaction(sig, &beforeLoad[sig], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &maskBeforeLoad, nullptr);
    stack_t now = {};
    if (sigaltstack(nullptr, &now) == 0 &&
        (now.ss_sp != altstackBeforeLoad.ss_sp || now.ss_size != altstackBeforeLoad.ss_size ||
         now.ss_flags != altstackBeforeLoad.ss_flags))
        sigaltstack(&altstackBeforeLoad, nullptr);
}

// Reading the alternate stack and the mask fails only for bad addresses.
void HostState::capture(HINSTANCE interpreter) {
    undoLoad();
    sigaltstack(nullptr, &altstack);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    signal_shield::findKernelSigaction();
    for (int sig = 1; sig < kSignals; ++sig)
        captured[sig] = signal_shield::kernelSigaction(sig, nullptr, &actions[sig]) == 0;
    signal_shield::reset(actions, captured);
    ruby_thread::bind();
    shield::raise();
    // Without the shield the handlers are still given back after start, but
    // the host is exposed while the interpreter initialises.
    shieldActive = import_rebinding::shieldInterpreter(interpreter);
    if (!shieldActive) shield::lower();
}

void HostState::restore(int sig) const {
    if (sig == SIGKILL || sig == SIGSTOP) return;
    signal_shield::kernelSigaction(sig, &actions[sig], nullptr);
}

void HostState::restoreHostOwned() {
    shield::started();
    // Behind the shield nothing of the host's was touched, and a handler the
    // host installed meanwhile must not be overwritten.
    if (!shieldActive) {
        struct sigaction rubys = {};
        signal_shield::Shadow& fault = signal_shield::shadow(SIGSEGV);
        if (signal_shield::kernelSigaction(SIGSEGV, nullptr, &rubys) == 0 &&
            rubys.sa_handler != actions[SIGSEGV].sa_handler) {
            fault.action = rubys;
            fault.rubyAsked = true;
        }
        for (int sig = 1; sig < kSignals; ++sig)
            if (captured[sig] && actions[sig].sa_handler != SIG_DFL) restore(sig);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);

    const signal_shield::Shadow& fault = signal_shield::shadow(SIGSEGV);
    if (!fault.rubyAsked || !fault_dispatcher::install(fault.action, fault.owned)) sigaltstack(&altstack, nullptr);
}

void HostState::restoreAll() {
    shield::lower();
    ruby_thread::unbind();
    fault_dispatcher::remove();
    // What the interpreter installed goes back to what was there before;
    // what the host installed meanwhile stays.
    for (int sig = 1; sig < kSignals; ++sig) {
        const signal_shield::Shadow& shadow = signal_shield::shadow(sig);
        if (!captured[sig] || !shadow.rubySet) continue;
        struct sigaction current = {};
        if (signal_shield::kernelSigaction(sig, nullptr, &current) == 0 && current.sa_handler == shadow.rubyHandler)
            restore(sig);
    }
    sigaltstack(&altstack, nullptr);
    fault_dispatcher::releaseStack();
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace platform
