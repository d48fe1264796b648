// The interpreter's sigaction and signal calls, shielded: a signal that the
// host owns stays the host's. Ruby's handler for it (its trap) only changes
// a private record, which Ruby reads back as if installed. Signals that had
// no disposition Ruby gets for real (it wakes its threads with SIGVTALRM).
#pragma once

#include <signal.h>

namespace platform {
namespace signal_shield {

// Per signal: whether the host owns it, what the interpreter asked for while
// the kernel kept the disposition (and whether it asked), and what it
// installed for real.
struct Shadow {
    bool owned = false;
    struct sigaction action = {};
    bool rubyAsked = false;
    bool rubySet = false;
    sighandler_t rubyHandler = SIG_DFL;
};

// libc's own sigaction, whatever interposes on it (libjsig keeps a JVM's
// handlers first and would take the dispatcher's place for itself). Until
// found, the one this library links against.
int kernelSigaction(int sig, const struct sigaction* action, struct sigaction* previous);
void findKernelSigaction();

// Starts the records afresh from what the host has now: captured[sig] says
// whether actions[sig] could be read.
void reset(const struct sigaction actions[], const bool captured[]);

// The record of sig (0 < sig < NSIG); read by the fault dispatcher too.
Shadow& shadow(int sig);

// In a child that Ruby forked, which has none of the JVM's threads: each
// signal the host owns gets what Ruby asked for (its handler, its trap),
// else the default action, as plain ruby's child has; what was ignored
// stays ignored. Async-signal-safe.
void settleForkedChild();

// The replacements for the interpreter's imports: sigaction, and libc's
// other ways to set a disposition, which all come down to it.
int shieldedSigaction(int sig, const struct sigaction* action, struct sigaction* previous);
sighandler_t shieldedSignal(int sig, sighandler_t handler);  // also bsd_signal and ssignal
sighandler_t shieldedSysvSignal(int sig, sighandler_t handler);
sighandler_t shieldedSigset(int sig, sighandler_t handler);
int shieldedSigignore(int sig);
int shieldedSiginterrupt(int sig, int interrupt);

// BSD's sigvec, which glibc keeps for old binaries only: the mask holds the
// first 32 signals, one bit each.
struct BsdSigvec {
    void (*handler)(int);
    int mask;
    int flags;
};
int shieldedSigvec(int sig, const BsdSigvec* vector, BsdSigvec* previous);

// libc's syscall() asked for rt_sigaction: the same call as sigaction's,
// through the shield; any other system call as asked. A system call made
// by an instruction of the caller's own passes no library and can't be
// shielded.
long shieldedSyscall(long number, ...);

// Every disposition as the kernel has it, to see what code that passed no
// shield changed meanwhile (a library's constructor, which runs inside
// dlopen before the shield sees the library).
class Dispositions {
public:
    void read();
    // What changed since read is what the code asked for, as if through the
    // shield: the host's go back, the others are the interpreter's from now on.
    void takeBackChanges() const;

    // The same disposition, as far as the kernel keeps it.
    static bool same(const struct sigaction& a, const struct sigaction& b);

private:
    struct sigaction actions[NSIG] = {};
    bool known[NSIG] = {};
};

}  // namespace signal_shield
}  // namespace platform
