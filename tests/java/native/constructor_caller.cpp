// A library whose constructor sets dispositions and blocks a signal in the
// loading thread's mask, while dlopen loads it.
#include <signal.h>

__attribute__((constructor)) static void ignoreSignalsOnLoad() {
    signal(SIGINT, SIG_IGN);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}
