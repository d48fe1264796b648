// Code that Ruby loads and that changes signal dispositions through its own
// imports, as an extension or a library opened with Fiddle would.
#include <signal.h>

extern "C" __attribute__((visibility("default"))) int vantrel_test_ignore_signals() {
    signal(SIGINT, SIG_IGN);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    return sigaction(SIGTERM, &ignore, nullptr);
}
