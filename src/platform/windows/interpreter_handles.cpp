// Ruby 1.8 keeps its main thread's handle and its interrupt events in
// statics for the process's life; its exit handler closes none of them.
// Nor does it close a child's process handle until the child is waited
// for, which a pipe to a child left open never is. Each life's would stay
// open after its DLL is unmapped. What it duplicates for pipes and
// children goes to the C runtime's descriptors or is closed by it, so only
// its own thread's handle, the events it makes and its children's process
// handles are kept here, and closed once nothing can use them.
#include "platform/windows/interpreter_handles.h"

#include "platform/windows/imports.h"

namespace platform {
namespace {

// Green threads share one system thread, but a console event makes an
// event from another: the slots are taken and given back atomically.
constexpr int kSlots = 64;
HANDLE kept[kSlots] = {};

void keep(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    for (HANDLE& slot : kept)
        if (InterlockedCompareExchangePointer(&slot, handle, nullptr) == nullptr) return;
}

void forget(HANDLE handle) {
    for (HANDLE& slot : kept) InterlockedCompareExchangePointer(&slot, nullptr, handle);
}

using Duplicate = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
using CreateEventFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
using Close = BOOL(WINAPI*)(HANDLE);
using CreateWsaEvent = HANDLE(WINAPI*)();
using CreateProcessFunction = BOOL(WINAPI*)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                            LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);
Duplicate realDuplicate = nullptr;
CreateEventFunction realCreateEvent = nullptr;
Close realClose = nullptr;
CreateWsaEvent realWsaCreate = nullptr;
Close realWsaClose = nullptr;
CreateProcessFunction realCreateProcess = nullptr;

bool isThisProcess(HANDLE process) { return process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId(); }

BOOL WINAPI duplicateHandle(HANDLE fromProcess, HANDLE from, HANDLE toProcess, LPHANDLE to, DWORD access, BOOL inherit,
                            DWORD options) {
    BOOL made = realDuplicate(fromProcess, from, toProcess, to, access, inherit, options);
    if (made && to != nullptr && from == GetCurrentThread() && isThisProcess(fromProcess) && isThisProcess(toProcess))
        keep(*to);
    return made;
}

HANDLE WINAPI createEvent(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL set, LPCSTR name) {
    HANDLE made = realCreateEvent(security, manual, set, name);
    keep(made);
    return made;
}

HANDLE WINAPI wsaCreateEvent() {
    HANDLE made = realWsaCreate();
    keep(made);
    return made;
}

BOOL WINAPI createProcess(LPCSTR application, LPSTR command, LPSECURITY_ATTRIBUTES processSecurity,
                          LPSECURITY_ATTRIBUTES threadSecurity, BOOL inherit, DWORD flags, LPVOID environment,
                          LPCSTR folder, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION made) {
    BOOL created = realCreateProcess(application, command, processSecurity, threadSecurity, inherit, flags,
                                     environment, folder, startup, made);
    if (created && made != nullptr) keep(made->hProcess);
    return created;
}

BOOL WINAPI closeHandle(HANDLE handle) {
    forget(handle);
    return realClose(handle);
}

BOOL WINAPI wsaCloseEvent(HANDLE handle) {
    forget(handle);
    return realWsaClose(handle);
}

template <class Function>
Function functionOf(const char* module, const char* name) {
    HMODULE mapped = GetModuleHandleA(module);
    return mapped != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(mapped, name))) : nullptr;
}

}  // namespace

void watchInterpreterHandles(HMODULE interpreter) {
    realDuplicate = functionOf<Duplicate>("kernel32.dll", "DuplicateHandle");
    realCreateEvent = functionOf<CreateEventFunction>("kernel32.dll", "CreateEventA");
    realClose = functionOf<Close>("kernel32.dll", "CloseHandle");
    realWsaCreate = functionOf<CreateWsaEvent>("ws2_32.dll", "WSACreateEvent");
    realWsaClose = functionOf<Close>("ws2_32.dll", "WSACloseEvent");
    realCreateProcess = functionOf<CreateProcessFunction>("kernel32.dll", "CreateProcessA");
    // Each pair only with the function that undoes it.
    Route routes[6] = {};
    size_t count = 0;
    if (realDuplicate && realCreateEvent && realClose) {
        routes[count++] = {reinterpret_cast<void*>(realDuplicate), reinterpret_cast<void*>(&duplicateHandle)};
        routes[count++] = {reinterpret_cast<void*>(realCreateEvent), reinterpret_cast<void*>(&createEvent)};
        routes[count++] = {reinterpret_cast<void*>(realClose), reinterpret_cast<void*>(&closeHandle)};
        if (realCreateProcess)
            routes[count++] = {reinterpret_cast<void*>(realCreateProcess), reinterpret_cast<void*>(&createProcess)};
        if (realWsaCreate && realWsaClose) {
            routes[count++] = {reinterpret_cast<void*>(realWsaCreate), reinterpret_cast<void*>(&wsaCreateEvent)};
            routes[count++] = {reinterpret_cast<void*>(realWsaClose), reinterpret_cast<void*>(&wsaCloseEvent)};
        }
    }
    reroute(interpreter, routes, count);
}

// While the DLL stays mapped, its statics still hold them.
void closeInterpreterHandles(bool unmapped) {
    if (!unmapped) return;
    for (HANDLE& slot : kept) {
        HANDLE handle = InterlockedExchangePointer(&slot, nullptr);
        if (handle != nullptr) CloseHandle(handle);
    }
}

}  // namespace platform
