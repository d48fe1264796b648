// Code that Ruby loads and that changes signal dispositions through its own
// imports, as an extension or a library opened with Fiddle would.
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

extern "C" __attribute__((visibility("default"))) int vantrel_test_ignore_signals() {
    signal(SIGINT, SIG_IGN);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    return sigaction(SIGTERM, &ignore, nullptr);
}

// 1 when this library's sigaction import still leads to libc's own, 0 when
// it was rebound elsewhere.
extern "C" __attribute__((visibility("default"))) int vantrel_test_sigaction_is_libc() {
    Dl_info where = {};
    if (dladdr(reinterpret_cast<void*>(&sigaction), &where) == 0 || where.dli_fname == nullptr) return 0;
    return strstr(where.dli_fname, "libc.so") != nullptr;
}
