#include "platform/interpreter_heap.h"

#include <cstdint>
#include <cstring>

#include "platform/windows/imports.h"

namespace platform {
namespace {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);

HANDLE heap = nullptr;
Malloc crtMalloc = nullptr;
Calloc crtCalloc = nullptr;
Realloc crtRealloc = nullptr;
Free crtFree = nullptr;
// kernel32's own, as the interpreter's imports have it.
HMODULE(WINAPI* loadLibrary)(LPCSTR) = nullptr;
// The interpreter's file name, as the extensions' import tables spell it.
char interpreterName[MAX_PATH] = {};

// Two words before each block of the heap tell it from the C runtime's
// (whose own header is there otherwise): they depend on the block's address
// and on a value of this process.
constexpr size_t kHeader = 2 * sizeof(uintptr_t);
uintptr_t stamp = 0;

void* opened(void* block) {
    auto* words = static_cast<uintptr_t*>(block);
    words[0] = reinterpret_cast<uintptr_t>(block) ^ stamp;
    words[1] = ~words[0];
    return words + 2;
}

uintptr_t* blockOf(void* memory) {
    auto* words = static_cast<uintptr_t*>(memory) - 2;
    uintptr_t expected = reinterpret_cast<uintptr_t>(words) ^ stamp;
    return words[0] == expected && words[1] == ~expected ? words : nullptr;
}

void* __cdecl heapMalloc(size_t size) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    void* block = HeapAlloc(heap, 0, size + kHeader);
    return block != nullptr ? opened(block) : nullptr;
}

void* __cdecl heapCalloc(size_t count, size_t size) {
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, count * size + kHeader);
    return block != nullptr ? opened(block) : nullptr;
}

void __cdecl heapFree(void* memory) {
    if (memory == nullptr) return;
    if (uintptr_t* block = blockOf(memory))
        HeapFree(heap, 0, block);
    else
        crtFree(memory);
}

void* __cdecl heapRealloc(void* memory, size_t size) {
    if (memory == nullptr) return heapMalloc(size);
    if (size == 0) {
        heapFree(memory);
        return nullptr;
    }
    uintptr_t* block = blockOf(memory);
    if (block == nullptr) return crtRealloc(memory, size);
    if (size > SIZE_MAX - kHeader) return nullptr;
    void* moved = HeapReAlloc(heap, 0, block, size + kHeader);
    return moved != nullptr ? opened(moved) : nullptr;
}

HMODULE WINAPI loadLibraryHook(LPCSTR name);

bool importsInterpreter(HMODULE module) {
    auto* image = reinterpret_cast<char*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress); d->Name != 0; ++d)
        if (lstrcmpiA(image + d->Name, interpreterName) == 0) return true;
    return false;
}

void rerouteAllocation(HMODULE module) {
    const Route routes[] = {
        {reinterpret_cast<void*>(crtMalloc), reinterpret_cast<void*>(&heapMalloc)},
        {reinterpret_cast<void*>(crtCalloc), reinterpret_cast<void*>(&heapCalloc)},
        {reinterpret_cast<void*>(crtRealloc), reinterpret_cast<void*>(&heapRealloc)},
        {reinterpret_cast<void*>(crtFree), reinterpret_cast<void*>(&heapFree)},
    };
    reroute(module, routes, sizeof routes / sizeof routes[0]);
}

// The interpreter loads its extensions by LoadLibraryA: each that imports
// it allocates from its heap too, since either may free what the other
// made (a Data object's free function).
HMODULE WINAPI loadLibraryHook(LPCSTR name) {
    HMODULE module = loadLibrary(name);
    if (module != nullptr && heap != nullptr && importsInterpreter(module)) rerouteAllocation(module);
    return module;
}

}  // namespace

void InterpreterHeap::adopt(HINSTANCE interpreter) {
    HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(interpreter, path, sizeof path);
    if (runtime == nullptr || length == 0 || length >= sizeof path) return;
    crtMalloc = reinterpret_cast<Malloc>(reinterpret_cast<void*>(GetProcAddress(runtime, "malloc")));
    crtCalloc = reinterpret_cast<Calloc>(reinterpret_cast<void*>(GetProcAddress(runtime, "calloc")));
    crtRealloc = reinterpret_cast<Realloc>(reinterpret_cast<void*>(GetProcAddress(runtime, "realloc")));
    crtFree = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(runtime, "free")));
    if (!crtMalloc || !crtCalloc || !crtRealloc || !crtFree) return;
    const char* base = std::strrchr(path, '\\');
    lstrcpynA(interpreterName, base != nullptr ? base + 1 : path, sizeof interpreterName);
    heap = HeapCreate(0, 0, 0);
    if (heap == nullptr) return;
    stamp = reinterpret_cast<uintptr_t>(heap) ^ GetTickCount() ^ GetCurrentProcessId() ^ 0x5a17c0deu;
    rerouteAllocation(interpreter);
    loadLibrary = reinterpret_cast<HMODULE(WINAPI*)(LPCSTR)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA")));
    if (loadLibrary == nullptr) return;
    const Route load = {reinterpret_cast<void*>(loadLibrary), reinterpret_cast<void*>(&loadLibraryHook)};
    reroute(interpreter, &load, 1);
}

// While the interpreter stays mapped its imports still lead here, and its
// data into the heap: both stay.
void InterpreterHeap::release(bool unmapped) {
    if (heap == nullptr || !unmapped) return;
    HeapDestroy(heap);
    heap = nullptr;
}

}  // namespace platform
