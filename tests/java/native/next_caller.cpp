// Code that Ruby loads and that looks names up in the loader's default
// scope and after itself, as an extension that wraps a library's calls does.
#include <dlfcn.h>

extern "C" int vantrel_next_value();

namespace {

// As POSIX has it: what dlsym gives is good when dlerror then reports nothing.
void* lookUp(void* handle, const char* name) {
    dlerror();
    void* found = dlsym(handle, name);
    return dlerror() == nullptr ? found : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* vantrel_test_next(const char* name) {
    return lookUp(RTLD_NEXT, name);
}

extern "C" __attribute__((visibility("default"))) void* vantrel_test_default(const char* name) {
    return lookUp(RTLD_DEFAULT, name);
}

// Keeps the dependency that the link would drop otherwise.
extern "C" __attribute__((visibility("default"))) int vantrel_test_needed() { return vantrel_next_value(); }
