// A library whose constructor sets dispositions, while dlopen loads it.
#include <signal.h>

__attribute__((constructor)) static void ignoreSignalsOnLoad() {
    signal(SIGINT, SIG_IGN);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, nullptr);
}
