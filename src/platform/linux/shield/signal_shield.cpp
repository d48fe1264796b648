#include "platform/linux/shield/signal_shield.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/linux/shield/child_signal.h"
#include "platform/linux/shield/shield.h"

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
    child_signal::reset();
    for (int sig = 1; sig < NSIG; ++sig) {
        shadows[sig] = Shadow();
        shadows[sig].owned = captured[sig] && actions[sig].sa_handler != SIG_DFL;
        shadows[sig].action = actions[sig];
    }
}

Shadow& shadow(int sig) { return shadows[sig]; }

// The host's handlers would hand a signal to threads that the child does
// not have (the JVM's TERM, INT and HUP go to its dispatcher thread): the
// child would outlive them.
void settleForkedChild() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!shielded(sig) || interpreterNeeds(sig) || !hostOwns(sig)) continue;
        struct sigaction current = {};
        if (kernel(sig, nullptr, &current) != 0 || handlerOf(current) == SIG_IGN) continue;
        // Ruby, finding a handler at its start, asks for that one back.
        const Shadow& record = shadows[sig];
        bool rubysOwn = record.rubyAsked && handlerOf(record.action) != handlerOf(current);
        struct sigaction settled = {};
        settled.sa_handler = SIG_DFL;
        sigemptyset(&settled.sa_mask);
        kernel(sig, rubysOwn ? &record.action : &settled, nullptr);
    }
}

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
    if (sig == SIGCHLD) return child_signal::set(action, previous);
    int result = kernel(sig, action, previous);
    if (result == 0 && action != nullptr) {
        record.rubySet = true;
        record.rubyHandler = handlerOf(*action);
    }
    return result;
}

namespace {

// A disposition set the way libc's older entry points set one: they all end
// in sigaction, which for them goes through the shield. previous may be null.
int setDisposition(int sig, sighandler_t handler, int flags, const sigset_t* mask, sighandler_t* previous) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    if (mask != nullptr)
        action.sa_mask = *mask;
    else
        sigemptyset(&action.sa_mask);
    struct sigaction old = {};
    if (shieldedSigaction(sig, &action, &old) != 0) return -1;
    if (previous != nullptr) *previous = handlerOf(old);
    return 0;
}

bool refused(int sig, sighandler_t handler) {
    if (handler != SIG_ERR && shielded(sig)) return false;
    errno = EINVAL;
    return true;
}

// The kernel's own record of a disposition, as rt_sigaction takes it.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void (*restorer)();
    unsigned char mask[8];
};

}  // namespace

// signal(), bsd_signal() and ssignal() in glibc: BSD semantics.
sighandler_t shieldedSignal(int sig, sighandler_t handler) {
    if (refused(sig, handler)) return SIG_ERR;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    sighandler_t previous = SIG_DFL;
    return setDisposition(sig, handler, SA_RESTART, &mask, &previous) == 0 ? previous : SIG_ERR;
}

// System V's: reset on delivery, not blocked while it runs, no restart.
sighandler_t shieldedSysvSignal(int sig, sighandler_t handler) {
    if (refused(sig, handler)) return SIG_ERR;
    sighandler_t previous = SIG_DFL;
    return setDisposition(sig, handler, SA_RESETHAND | SA_NODEFER, nullptr, &previous) == 0 ? previous : SIG_ERR;
}

// SIG_HOLD only blocks sig in the calling thread; anything else is set and
// unblocked there.
sighandler_t shieldedSigset(int sig, sighandler_t handler) {
    if (refused(sig, handler)) return SIG_ERR;
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, sig);
    if (handler == SIG_HOLD) {
        if (pthread_sigmask(SIG_BLOCK, &only, &before) != 0) return SIG_ERR;
        if (sigismember(&before, sig)) return SIG_HOLD;
        struct sigaction current = {};
        if (shieldedSigaction(sig, nullptr, &current) != 0) return SIG_ERR;
        return handlerOf(current);
    }
    sighandler_t previous = SIG_DFL;
    if (setDisposition(sig, handler, 0, nullptr, &previous) != 0) return SIG_ERR;
    if (pthread_sigmask(SIG_UNBLOCK, &only, &before) != 0) return SIG_ERR;
    return sigismember(&before, sig) ? SIG_HOLD : previous;
}

int shieldedSigignore(int sig) {
    if (refused(sig, SIG_IGN)) return -1;
    return setDisposition(sig, SIG_IGN, 0, nullptr, nullptr);
}

int shieldedSiginterrupt(int sig, int interrupt) {
    struct sigaction action = {};
    if (refused(sig, SIG_DFL) || shieldedSigaction(sig, nullptr, &action) != 0) return -1;
    if (interrupt)
        action.sa_flags &= ~SA_RESTART;
    else
        action.sa_flags |= SA_RESTART;
    return shieldedSigaction(sig, &action, nullptr);
}

int shieldedSigvec(int sig, const BsdSigvec* vector, BsdSigvec* previous) {
    constexpr int kOnstack = 1, kInterrupt = 2, kResethand = 4;
    struct sigaction action = {}, old = {};
    if (vector != nullptr) {
        action.sa_handler = vector->handler;
        sigemptyset(&action.sa_mask);
        for (int bit = 0; bit < 32; ++bit)
            if (static_cast<unsigned>(vector->mask) & (1u << bit)) sigaddset(&action.sa_mask, bit + 1);
        action.sa_flags = ((vector->flags & kOnstack) ? SA_ONSTACK : 0) | ((vector->flags & kInterrupt) ? 0 : SA_RESTART) |
                          ((vector->flags & kResethand) ? SA_RESETHAND : 0);
    }
    if (shieldedSigaction(sig, vector != nullptr ? &action : nullptr, &old) != 0) return -1;
    if (previous != nullptr) {
        previous->handler = old.sa_handler;
        previous->mask = 0;
        for (int bit = 0; bit < 32; ++bit)
            if (sigismember(&old.sa_mask, bit + 1) == 1) previous->mask |= static_cast<int>(1u << bit);
        previous->flags = ((old.sa_flags & SA_ONSTACK) ? kOnstack : 0) | ((old.sa_flags & SA_RESTART) ? 0 : kInterrupt) |
                          ((old.sa_flags & SA_RESETHAND) ? kResethand : 0);
    }
    return 0;
}

long shieldedSyscall(long number, ...) {
    va_list rest;
    va_start(rest, number);
    long a[6];
    for (long& argument : a) argument = va_arg(rest, long);
    va_end(rest);
    if (number != SYS_rt_sigaction || !shield::applies() || a[3] != sizeof(KernelSigaction::mask))
        return syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    auto* wanted = reinterpret_cast<const KernelSigaction*>(a[1]);
    auto* previous = reinterpret_cast<KernelSigaction*>(a[2]);
    struct sigaction action = {}, old = {};
    if (wanted != nullptr) {
        action.sa_handler = reinterpret_cast<sighandler_t>(wanted->handler);
        // libc puts in its own way back from a handler (the kernel's SA_RESTORER).
        constexpr unsigned long kRestorer = 0x04000000;
        action.sa_flags = static_cast<int>(wanted->flags & ~kRestorer);
        std::memcpy(&action.sa_mask, wanted->mask, sizeof wanted->mask);
    }
    if (shieldedSigaction(static_cast<int>(a[0]), wanted != nullptr ? &action : nullptr, &old) != 0) return -1;
    if (previous != nullptr) {
        previous->handler = reinterpret_cast<void*>(old.sa_handler);
        previous->flags = static_cast<unsigned long>(static_cast<unsigned int>(old.sa_flags));
        previous->restorer = old.sa_restorer;
        std::memcpy(previous->mask, &old.sa_mask, sizeof previous->mask);
    }
    return 0;
}

void Dispositions::read() {
    for (int sig = 1; sig < NSIG; ++sig) known[sig] = shielded(sig) && kernel(sig, nullptr, &actions[sig]) == 0;
}

void Dispositions::takeBackChanges() const {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now = {};
        if (!known[sig] || kernel(sig, nullptr, &now) != 0 || same(now, actions[sig])) continue;
        Shadow& record = shadows[sig];
        sighandler_t prior = handlerOf(actions[sig]);
        bool hosts = record.owned || (prior != SIG_DFL && !(record.rubySet && prior == record.rubyHandler));
        if (hosts || (shield::starting() && !interpreterNeeds(sig))) {
            record.action = now;
            record.rubyAsked = true;
            kernel(sig, &actions[sig], nullptr);
        } else if (sig == SIGCHLD) {
            child_signal::set(&now, nullptr);
        } else {
            record.rubySet = true;
            record.rubyHandler = handlerOf(now);
        }
    }
}

// Signal by signal: libc leaves the part of a mask beyond the kernel's as it
// finds it.
bool Dispositions::same(const struct sigaction& a, const struct sigaction& b) {
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) return false;
    return true;
}

}  // namespace signal_shield
}  // namespace platform
