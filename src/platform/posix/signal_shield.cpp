#include "signal_shield.h"

#include <dlfcn.h>
#include <unistd.h>

#include "shield.h"

namespace platform {
namespace signal_shield {
namespace {

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);
SigactionFunction kernel = &sigaction;

Shadow shadows[NSIG];

sighandler_t handlerOf(const struct sigaction& action) { return action.sa_handler; }

// The host owns a signal that had a disposition at start, or that got one
// since from someone other than the interpreter (the JVM installs some
// handlers late, Java code through sun.misc.Signal).
bool hostOwns(int sig) {
    Shadow& record = shadows[sig];
    if (record.owned) return true;
    struct sigaction current = {};
    if (kernel(sig, nullptr, &current) != 0) return false;
    if (handlerOf(current) == SIG_DFL || (record.rubySet && handlerOf(current) == record.rubyHandler)) return false;
    record.owned = true;
    record.action = current;
    return true;
}

bool shielded(int sig) { return sig > 0 && sig < NSIG && sig != SIGKILL && sig != SIGSTOP; }

// What the interpreter needs for itself: its threads' wake-up signal,
// SIGCHLD for waiting on its children, and SIGSEGV to recover from its
// stack overflowing (behind the dispatcher where the host has SIGSEGV).
bool interpreterNeeds(int sig) { return sig == SIGVTALRM || sig == SIGCHLD || sig == SIGSEGV; }

}  // namespace

int kernelSigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    return kernel(sig, action, previous);
}

void findKernelSigaction() {
    if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
        if (void* own = dlsym(libc, "sigaction")) kernel = reinterpret_cast<SigactionFunction>(own);
        dlclose(libc);
    }
}

void reset(const struct sigaction actions[], const bool captured[]) {
    for (int sig = 1; sig < NSIG; ++sig) {
        shadows[sig] = Shadow();
        shadows[sig].owned = captured[sig] && actions[sig].sa_handler != SIG_DFL;
        shadows[sig].action = actions[sig];
    }
}

Shadow& shadow(int sig) { return shadows[sig]; }

// A host-owned signal stays the host's: Ruby's handler, its trap, is never
// installed, and Ruby reads back what the kernel has, so that it signals
// its own process for real. What Ruby installs while it starts stays
// private too, but for what it needs: a signal nobody asked for keeps its
// disposition. Later, Ruby code's traps on other signals are installed.
int shieldedSigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    if (!shield::up()) return sigaction(sig, action, previous);
    // A child gets the kernel itself: an interposer such as libjsig keeps
    // its own records, in memory a vforked child shares with this process.
    if (!shielded(sig) || getpid() != shield::process()) return kernel(sig, action, previous);
    Shadow& record = shadows[sig];
    if (hostOwns(sig) || (action != nullptr && shield::starting() && !interpreterNeeds(sig))) {
        // SIGSEGV's record is the handler that the dispatcher runs. Ruby
        // puts back what it is given here when it is done with a handler of
        // its own (compaction's), so it is given its own record: given the
        // dispatcher, it would put the dispatcher in front of itself.
        if (previous != nullptr) {
            if (sig == SIGSEGV && record.rubyAsked)
                *previous = record.action;
            else if (kernel(sig, nullptr, previous) != 0)
                return -1;
        }
        if (action != nullptr) {
            record.action = *action;
            record.rubyAsked = true;
        }
        return 0;
    }
    int result = kernel(sig, action, previous);
    if (result == 0 && action != nullptr) {
        record.rubySet = true;
        record.rubyHandler = handlerOf(*action);
    }
    return result;
}

sighandler_t shieldedSignal(int sig, sighandler_t handler) {
    // What glibc's signal() installs.
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (shielded(sig)) sigaddset(&action.sa_mask, sig);
    struct sigaction previous = {};
    if (shieldedSigaction(sig, &action, &previous) != 0) return SIG_ERR;
    return handlerOf(previous);
}

}  // namespace signal_shield
}  // namespace platform
