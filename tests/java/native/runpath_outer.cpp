// A library that carries its own: it finds libinner.so through its
// RUNPATH ($ORIGIN/sub), as extensions that bundle their libraries do.
#include <dlfcn.h>

// 1 when the named library opens, from here; 0 otherwise.
extern "C" __attribute__((visibility("default"))) int vantrel_test_open(const char* name) {
    void* inner = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (inner == nullptr) return 0;
    dlclose(inner);
    return 1;
}
