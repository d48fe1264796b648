#include "platform/interpreter_heap.h"

#include <tlhelp32.h>

#include <cstdint>
#include <cstring>

#include "platform/windows/imports.h"
#include "platform/windows/interpreter_handles.h"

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

// Once the heap has gone, a module still mapped allocates as before.
void* __cdecl heapMalloc(size_t size) {
    if (heap == nullptr) return crtMalloc(size);
    if (size > SIZE_MAX - kHeader) return nullptr;
    void* block = HeapAlloc(heap, 0, size + kHeader);
    return block != nullptr ? opened(block) : nullptr;
}

void* __cdecl heapCalloc(size_t count, size_t size) {
    if (heap == nullptr) return crtCalloc(count, size);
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

bool importsInterpreter(HMODULE module) {
    auto* image = reinterpret_cast<char*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress); d->Name != 0; ++d)
        if (lstrcmpiA(image + d->Name, interpreterName) == 0) return true;
    return false;
}

HMODULE WINAPI loadLibraryA(LPCSTR name);
HMODULE WINAPI loadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
HMODULE WINAPI loadLibraryW(LPCWSTR name);
HMODULE WINAPI loadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
FARPROC WINAPI procAddressOf(HMODULE module, LPCSTR name);

HMODULE(WINAPI* crtLoadA)(LPCSTR) = nullptr;
HMODULE(WINAPI* crtLoadExA)(LPCSTR, HANDLE, DWORD) = nullptr;
HMODULE(WINAPI* crtLoadW)(LPCWSTR) = nullptr;
HMODULE(WINAPI* crtLoadExW)(LPCWSTR, HANDLE, DWORD) = nullptr;
FARPROC(WINAPI* crtProcAddress)(HMODULE, LPCSTR) = nullptr;
HMODULE interpreterModule = nullptr;

// The C runtime's allocation and the system's loading, as the interpreter
// and each module that allocates with it import them (or look them up).
constexpr size_t kRoutes = 9;
Route routes[kRoutes] = {};

void rerouteModule(HMODULE module) { reroute(module, routes, kRoutes); }

HMODULE moduleAt(const void* address) {
    HMODULE owner = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &owner);
    return owner;
}

constexpr int kMaxModules = 1024;

// The modules mapped now; -1 where they can't be listed.
int mappedModules(HMODULE* modules) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    MODULEENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Module32First(snapshot, &entry); more && count < kMaxModules; more = Module32Next(snapshot, &entry))
        modules[count++] = entry.hModule;
    CloseHandle(snapshot);
    return count;
}

// What a load maps besides the interpreter's own doing allocates from its
// heap too: an extension (it imports the interpreter), the libraries it
// links to, and the ones it or they load, since memory crosses between any
// of them and Ruby (a C library that reallocates or frees what it is
// given). Each is held by an extension, which holds the interpreter and so
// its heap. What the interpreter loads for itself is left alone.
template <class Load>
HMODULE loadedFor(const void* caller, Load load) {
    if (heap == nullptr) return load();
    HMODULE before[kMaxModules];
    int known = mappedModules(before);
    HMODULE module = load();
    if (module == nullptr) return module;
    HMODULE after[kMaxModules];
    int now = known < 0 ? -1 : mappedModules(after);
    if (now < 0) {
        if (importsInterpreter(module)) rerouteModule(module);
        return module;
    }
    int fresh = 0;
    bool forExtension = moduleAt(caller) != interpreterModule;
    for (int i = 0; i < now; ++i) {
        bool mappedBefore = false;
        for (int j = 0; j < known && !mappedBefore; ++j) mappedBefore = after[i] == before[j];
        if (mappedBefore) continue;
        after[fresh++] = after[i];
        forExtension = forExtension || importsInterpreter(after[i]);
    }
    if (forExtension)
        for (int i = 0; i < fresh; ++i) rerouteModule(after[i]);
    return module;
}

HMODULE WINAPI loadLibraryA(LPCSTR name) {
    return loadedFor(__builtin_return_address(0), [&] { return crtLoadA(name); });
}

HMODULE WINAPI loadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
    return loadedFor(__builtin_return_address(0), [&] { return crtLoadExA(name, file, flags); });
}

HMODULE WINAPI loadLibraryW(LPCWSTR name) {
    return loadedFor(__builtin_return_address(0), [&] { return crtLoadW(name); });
}

HMODULE WINAPI loadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
    return loadedFor(__builtin_return_address(0), [&] { return crtLoadExW(name, file, flags); });
}

// Looked up by name (DL, Win32API), the same functions as imported.
FARPROC WINAPI procAddressOf(HMODULE module, LPCSTR name) {
    FARPROC found = crtProcAddress(module, name);
    for (const Route& route : routes)
        if (found != nullptr && reinterpret_cast<void*>(found) == route.from) return reinterpret_cast<FARPROC>(route.to);
    return found;
}

template <class Function>
Function* kernelFunction(const char* name) {
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

}  // namespace

void InterpreterHeap::adopt(HINSTANCE interpreter) {
    watchInterpreterHandles(interpreter);
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(interpreter, path, sizeof path);
    if (length == 0 || length >= sizeof path) return;
    crtMalloc = reinterpret_cast<Malloc>(runtimeFunction("malloc"));
    crtCalloc = reinterpret_cast<Calloc>(runtimeFunction("calloc"));
    crtRealloc = reinterpret_cast<Realloc>(runtimeFunction("realloc"));
    crtFree = reinterpret_cast<Free>(runtimeFunction("free"));
    crtLoadA = kernelFunction<HMODULE WINAPI(LPCSTR)>("LoadLibraryA");
    crtLoadExA = kernelFunction<HMODULE WINAPI(LPCSTR, HANDLE, DWORD)>("LoadLibraryExA");
    crtLoadW = kernelFunction<HMODULE WINAPI(LPCWSTR)>("LoadLibraryW");
    crtLoadExW = kernelFunction<HMODULE WINAPI(LPCWSTR, HANDLE, DWORD)>("LoadLibraryExW");
    crtProcAddress = kernelFunction<FARPROC WINAPI(HMODULE, LPCSTR)>("GetProcAddress");
    if (!crtMalloc || !crtCalloc || !crtRealloc || !crtFree || !crtLoadA || !crtLoadExA || !crtLoadW ||
        !crtLoadExW || !crtProcAddress)
        return;
    const char* base = std::strrchr(path, '\\');
    lstrcpynA(interpreterName, base != nullptr ? base + 1 : path, sizeof interpreterName);
    heap = HeapCreate(0, 0, 0);
    if (heap == nullptr) return;
    stamp = reinterpret_cast<uintptr_t>(heap) ^ GetTickCount() ^ GetCurrentProcessId() ^ 0x5a17c0deu;
    interpreterModule = interpreter;
    const Route all[kRoutes] = {
        {reinterpret_cast<void*>(crtMalloc), reinterpret_cast<void*>(&heapMalloc)},
        {reinterpret_cast<void*>(crtCalloc), reinterpret_cast<void*>(&heapCalloc)},
        {reinterpret_cast<void*>(crtRealloc), reinterpret_cast<void*>(&heapRealloc)},
        {reinterpret_cast<void*>(crtFree), reinterpret_cast<void*>(&heapFree)},
        {reinterpret_cast<void*>(crtLoadA), reinterpret_cast<void*>(&loadLibraryA)},
        {reinterpret_cast<void*>(crtLoadExA), reinterpret_cast<void*>(&loadLibraryExA)},
        {reinterpret_cast<void*>(crtLoadW), reinterpret_cast<void*>(&loadLibraryW)},
        {reinterpret_cast<void*>(crtLoadExW), reinterpret_cast<void*>(&loadLibraryExW)},
        {reinterpret_cast<void*>(crtProcAddress), reinterpret_cast<void*>(&procAddressOf)},
    };
    for (size_t i = 0; i < kRoutes; ++i) routes[i] = all[i];
    rerouteModule(interpreter);
}

// While the interpreter stays mapped its imports still lead here, and its
// data into the heap: both stay.
void InterpreterHeap::release(bool unmapped) {
    closeInterpreterHandles(unmapped);
    if (heap == nullptr || !unmapped) return;
    HeapDestroy(heap);
    heap = nullptr;
}

}  // namespace platform
