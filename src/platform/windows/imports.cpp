#include "platform/windows/imports.h"

#include <cstdint>

namespace platform {

void reroute(HMODULE module, const Route* routes, size_t count) {
    auto* image = reinterpret_cast<char*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress); d->Name != 0; ++d) {
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(image + d->FirstThunk); slot->u1.Function != 0; ++slot) {
            for (size_t r = 0; r < count; ++r) {
                if (reinterpret_cast<void*>(slot->u1.Function) != routes[r].from) continue;
                DWORD previous = 0;
                if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &previous)) break;
                slot->u1.Function = reinterpret_cast<uintptr_t>(routes[r].to);
                VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, previous, &previous);
                break;
            }
        }
    }
}

void* runtimeFunction(const char* name) {
    HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    return runtime != nullptr ? reinterpret_cast<void*>(GetProcAddress(runtime, name)) : nullptr;
}

}  // namespace platform
