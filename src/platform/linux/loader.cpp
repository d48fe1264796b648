#include "platform/platform.h"

namespace platform {

const char* loadError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

bool isLoaded(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

unsigned long loadedVariable(const char* name, const char* variable) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    auto* address = static_cast<const unsigned long*>(dlsym(handle, variable));
    unsigned long value = address != nullptr ? *address : 0;
    dlclose(handle);
    return value;
}

void pinLoaded(const char* name) {
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

void pinSelf() {
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&pinSelf), &self) == 0 || self.dli_fname == nullptr) return;
    if (void* handle = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

}  // namespace platform
