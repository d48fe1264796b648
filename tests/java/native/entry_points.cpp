// Code that Ruby loads and that reaches every libc entry point which changes
// a signal's disposition, each through its own import, as an extension
// would; and a look at the kernel's record that nothing in between can
// change.
// Old entry points on purpose: extensions still call them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
__sighandler_t sysv_signal(int, __sighandler_t);
__sighandler_t __sysv_signal(int, __sighandler_t);
__sighandler_t bsd_signal(int, __sighandler_t);
__sighandler_t ssignal(int, __sighandler_t);
int __sigaction(int, const struct sigaction*, struct sigaction*);

// Only an old binary links sigvec: glibc keeps it as a compatibility symbol.
struct sigvec {
    void (*sv_handler)(int);
    int sv_mask;
    int sv_flags;
};
int sigvec(int, const struct sigvec*, struct sigvec*);
__asm__(".symver sigvec,sigvec@GLIBC_2.2.5");
}

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
void ignored(int) {}
}

// Sets sig to ignored (or, for siginterrupt, clears SA_RESTART) through the
// named entry point; 0 when it reports success.
EXPORT int vantrel_test_change(const char* how, int sig) {
    if (strcmp(how, "sigset") == 0) return sigset(sig, SIG_IGN) == SIG_ERR;
    if (strcmp(how, "sysv_signal") == 0) return sysv_signal(sig, SIG_IGN) == SIG_ERR;
    if (strcmp(how, "__sysv_signal") == 0) return __sysv_signal(sig, SIG_IGN) == SIG_ERR;
    if (strcmp(how, "bsd_signal") == 0) return bsd_signal(sig, SIG_IGN) == SIG_ERR;
    if (strcmp(how, "ssignal") == 0) return ssignal(sig, SIG_IGN) == SIG_ERR;
    if (strcmp(how, "sigignore") == 0) return sigignore(sig);
    if (strcmp(how, "siginterrupt") == 0) return siginterrupt(sig, 1);
    if (strcmp(how, "sigvec") == 0) {
        struct sigvec vec = {SIG_IGN, 0, 0};
        return sigvec(sig, &vec, nullptr);
    }
    if (strcmp(how, "syscall") == 0) {
        struct {
            void* handler;
            unsigned long flags;
            void* restorer;
            unsigned long mask;
        } ignore = {reinterpret_cast<void*>(SIG_IGN), 0, nullptr, 0};
        return static_cast<int>(syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask));
    }
    if (strcmp(how, "__sigaction") == 0) {
        struct sigaction action = {};
        action.sa_handler = &ignored;
        return __sigaction(sig, &action, nullptr);
    }
    return -1;
}

// libc's system(), which Ruby itself never uses.
EXPORT int vantrel_test_system(const char* command) { return system(command); }

// The handler and flags the kernel has for sig, past every library: a
// number to compare, "handler:flags".
EXPORT unsigned long vantrel_test_kernel_flags(int sig) {
    struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        unsigned long mask;
    } current = {};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) return ~0ul;
    return current.flags;
}
