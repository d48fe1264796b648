#include "platform/linux/stack/fault_dispatcher.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "platform/linux/arch.h"
#include "platform/linux/stack/fault_stack.h"
#include "platform/linux/stack/ruby_thread.h"
#include "platform/linux/shield/signal_shield.h"

namespace platform {
namespace fault_dispatcher {
namespace {

// What the handler reads, set before it is installed and cleared after it
// is removed.
//
// The host's SIGSEGV action that the dispatcher stands in front of.
struct sigaction hostFault = {};
// Ruby's SIGSEGV handler once started: the one for its stack overflowing.
void* rubyOverflowHandler = nullptr;
bool dispatching = false;
size_t pageSize = 4096;

void* faultStack = nullptr;  // the interpreter's thread's alternate stack, when mapped here

void invoke(const struct sigaction& action, int sig, siginfo_t* info, void* context) {
    if (action.sa_flags & SA_SIGINFO) {
        action.sa_sigaction(sig, info, context);
    } else if (action.sa_handler == SIG_DFL) {
        // The fault happens again on return, and ends the process as it would have.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        signal_shield::kernelSigaction(sig, &fallback, nullptr);
    } else if (action.sa_handler != SIG_IGN) {
        action.sa_handler(sig);
    }
}

// The mask that the kernel would have given action's handler: the
// interrupted code's, the action's own and the signal itself. The
// dispatcher runs under the host's, which blocks nearly everything; Ruby's
// handler leaves by a long jump and unblocks only the signal, so it must
// start from what it would have had, or the thread keeps the host's mask.
void enterMask(const struct sigaction& action, int sig, const ucontext_t* context) {
    sigset_t mask = context->uc_sigmask;
    for (int other = 1; other < NSIG; ++other)
        if (sigismember(&action.sa_mask, other) == 1) sigaddset(&mask, other);
    if (action.sa_flags & SA_NODEFER)
        sigdelset(&mask, sig);
    else
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Ruby's own test for a fault that is its stack overflowing: the fault is
// on the stack pointer's page, the page below it, or between the stack and
// frame pointers. Anything else Ruby reports as a crash of its own. On the
// RubyStack the fault must also be in its guard: the interpreter library
// keeps no frame pointer, and there its first frames have the switch's,
// which points at the Java thread's stack far above, so a wild fault
// anywhere in between would pass Ruby's test.
bool stackOverflowShape(const siginfo_t* info, const ucontext_t* context) {
    arch::Registers registers;
    if (!arch::registersOf(context, registers)) return false;
    auto fault = reinterpret_cast<uintptr_t>(info->si_addr);
    if (ruby_thread::onRubyStack(registers.stack) && !ruby_thread::inRubyStackGuard(fault)) return false;
    uintptr_t spPage = registers.stack / pageSize;
    uintptr_t faultPage = fault / pageSize;
    uintptr_t fpPage = registers.frame / pageSize;
    return spPage == faultPage || spPage == faultPage + 1 || (spPage <= faultPage && faultPage <= fpPage);
}

// Ruby recovers from its stack overflowing (C code recursing: Marshal, the
// parser, inspect, on its own stack, a Fiber's or a Ruby thread's) with a
// handler on an alternate stack; the JVM's runs on the faulting stack,
// where an overflow leaves no room for it, and does not know Ruby's
// stacks. So a fault of that shape on a thread in Ruby goes to Ruby, and
// every other fault to the host's handler as the kernel would have called
// it: null checks, safepoints, and the JVM's crash report.
//
// While Ruby compacts its heap it protects the pages it moved objects from
// and has a handler of its own in place of the overflow one, which mends
// the stale reference that touched such a page. Then an access fault on a
// thread in Ruby is Ruby's too, as it would be in a process of Ruby's own.
void dispatchFault(int sig, siginfo_t* info, void* context) {
    if (info != nullptr && context != nullptr) {
        const struct sigaction& rubys = signal_shield::shadow(sig).action;
        auto* interrupted = static_cast<const ucontext_t*>(context);
        bool barrier = info->si_code == SEGV_ACCERR && reinterpret_cast<void*>(rubys.sa_sigaction) != rubyOverflowHandler;
        if ((barrier || stackOverflowShape(info, interrupted)) &&
            (ruby_thread::inRuby(pthread_self()) || fault_stack::onRubyThread())) {
            enterMask(rubys, sig, interrupted);
            invoke(rubys, sig, info, context);
            return;
        }
    }
    invoke(hostFault, sig, info, context);
}

}  // namespace

bool install(const struct sigaction& rubys, bool hostOwned) {
    bool rubyHandles = (rubys.sa_flags & SA_SIGINFO) || (rubys.sa_handler != SIG_DFL && rubys.sa_handler != SIG_IGN);
    if (!hostOwned || !rubyHandles || signal_shield::kernelSigaction(SIGSEGV, nullptr, &hostFault) != 0) return false;
    pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The one below the RubyStack where there is one (see there).
    void* region = ruby_thread::faultStackRegion();
    bool mapped = region == nullptr;
    if (mapped) region = fault_stack::map();
    if (region == nullptr) return false;
    if (!fault_stack::install(region, false)) {
        if (mapped) fault_stack::unmap(region);
        return false;
    }
    if (mapped) faultStack = region;
    rubyOverflowHandler = reinterpret_cast<void*>(rubys.sa_sigaction);
    struct sigaction dispatcher = {};
    dispatcher.sa_sigaction = &dispatchFault;
    dispatcher.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    dispatcher.sa_mask = hostFault.sa_mask;
    dispatching = signal_shield::kernelSigaction(SIGSEGV, &dispatcher, nullptr) == 0;
    return true;
}

void remove() {
    if (!dispatching) return;
    struct sigaction current = {};
    if (signal_shield::kernelSigaction(SIGSEGV, nullptr, &current) == 0 && current.sa_sigaction == &dispatchFault)
        signal_shield::kernelSigaction(SIGSEGV, &hostFault, nullptr);
    dispatching = false;
}

void releaseStack() {
    if (faultStack == nullptr) return;
    fault_stack::unmap(faultStack);
    faultStack = nullptr;
}

}  // namespace fault_dispatcher
}  // namespace platform
