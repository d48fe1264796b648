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

// The replacements for the interpreter's imports.
int shieldedSigaction(int sig, const struct sigaction* action, struct sigaction* previous);
sighandler_t shieldedSignal(int sig, sighandler_t handler);

}  // namespace signal_shield
}  // namespace platform
