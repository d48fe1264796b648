#include "platform/linux/shield/child_signal.h"

#include <atomic>
#include <cerrno>

#include "platform/linux/shield/process_shield.h"
#include "platform/linux/shield/signal_shield.h"

namespace platform {
namespace child_signal {
namespace {

std::atomic<bool> ignoring{false};
// SIG_IGN itself, which an exec keeps (SA_NOCLDWAIT it does not).
std::atomic<bool> programsIgnore{false};
// What Ruby asked for while ignoring, as it reads it back.
struct sigaction asked = {};
// Ruby's own handler, where it asked for one beside SA_NOCLDWAIT; read by
// the handler below, on any thread.
std::atomic<void*> forwarded{nullptr};
std::atomic<bool> forwardedWithInfo{false};

bool isHandler(sighandler_t handler) { return handler != SIG_IGN && handler != SIG_DFL && handler != SIG_ERR; }

void onChild(int sig, siginfo_t* info, void* context) {
    int saved = errno;
    process_shield::reapEnded();
    errno = saved;
    void* handler = forwarded.load();
    if (handler == nullptr) return;
    if (forwardedWithInfo.load())
        reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler)(sig, info, context);
    else
        reinterpret_cast<void (*)(int)>(handler)(sig);
}

}  // namespace

int set(const struct sigaction* action, struct sigaction* previous) {
    struct sigaction before = {};
    if (signal_shield::kernelSigaction(SIGCHLD, nullptr, &before) != 0) return -1;
    if (previous != nullptr) *previous = ignoring.load() ? asked : before;
    if (action == nullptr) return 0;
    bool ignore = action->sa_handler == SIG_IGN || (action->sa_flags & SA_NOCLDWAIT) != 0;
    struct sigaction installed = *action;
    if (ignore) {
        bool forward = isHandler(action->sa_handler);
        forwarded = nullptr;
        forwardedWithInfo = (action->sa_flags & SA_SIGINFO) != 0;
        if (forward) forwarded = reinterpret_cast<void*>(action->sa_handler);
        installed.sa_sigaction = &onChild;
        installed.sa_flags = (action->sa_flags & ~(SA_NOCLDWAIT | SA_RESETHAND)) | SA_SIGINFO | SA_RESTART |
                             (forward ? 0 : SA_NOCLDSTOP);
        asked = *action;
    }
    if (signal_shield::kernelSigaction(SIGCHLD, &installed, nullptr) != 0) return -1;
    ignoring = ignore;
    programsIgnore = action->sa_handler == SIG_IGN;
    signal_shield::Shadow& record = signal_shield::shadow(SIGCHLD);
    record.rubySet = true;
    record.rubyHandler = installed.sa_handler;
    return 0;
}

bool ignored() { return ignoring.load(); }

void passOnToProgram() {
    if (!ignoring.load() || !programsIgnore.load()) return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    signal_shield::kernelSigaction(SIGCHLD, &ignore, nullptr);
}

void reset() {
    ignoring = false;
    programsIgnore = false;
    forwarded = nullptr;
}

}  // namespace child_signal
}  // namespace platform
