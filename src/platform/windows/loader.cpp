#include "platform/platform.h"

namespace platform {

const char* loadError() {
    static char message[32];
    wsprintfA(message, "Windows error %lu", GetLastError());
    return message;
}

bool isLoaded(const char* name) { return GetModuleHandleA(name) != nullptr; }

unsigned long loadedVariable(const char* name, const char* variable) {
    HMODULE module = GetModuleHandleA(name);
    if (module == nullptr) return 0;
    auto* address = reinterpret_cast<const unsigned long*>(GetProcAddress(module, variable));
    return address != nullptr ? *address : 0;
}

std::string libraryFile(HINSTANCE library) {
    char name[MAX_PATH];
    DWORD length = library != nullptr ? GetModuleFileNameA(library, name, sizeof name) : 0;
    return length > 0 && length < sizeof name ? std::string(name, length) : std::string();
}

std::string ownFile() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ownFile), &self))
        return std::string();
    return libraryFile(self);
}

// Nothing to pin: Windows unmaps a DLL at its last FreeLibrary, and a
// later start loads it afresh, with an interpreter never initialised.
void pinLoaded(const char*) {}

void pinSelf() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&pinSelf), &self);
}

}  // namespace platform
