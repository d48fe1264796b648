/*
 * Takes snapshots of the process's exception filter and signal handlers, puts them back around the
 * interpreter's life, and runs work on a separate fiber. The filter is saved before the DLL loads
 * and the handlers before Ruby initialises; both restore methods rely on these snapshots. Work
 * crosses to the fiber through members that the caller fills just before switching.
 */
#include "platform.h"

#include <csignal>

namespace platform {
namespace {

// The C runtime's signals; SIGILL, SIGFPE and SIGSEGV are per thread in
// msvcrt, and this is the thread that starts and stops the interpreter.
constexpr int kSignalNumbers[] = {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGBREAK, SIGABRT};

LPTOP_LEVEL_EXCEPTION_FILTER currentFilter() {
    LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(current);
    return current;
}

using Handler = void (*)(int);

// Reading a handler means replacing it, so the default is briefly in force. On SIG_ERR nothing was
// replaced, and the restore methods skip that signal.
Handler currentHandler(int sig) {
    Handler current = std::signal(sig, SIG_DFL);
    if (current != SIG_ERR) std::signal(sig, current);
    return current;
}

}  // namespace

void HostState::saveBeforeLoad() { filter = currentFilter(); }

bool HostState::capture(HINSTANCE interpreter) {
    library = interpreter;
    for (int i = 0; i < kSignals; ++i) handlers[i] = currentHandler(kSignalNumbers[i]);
    return true;
}

bool HostState::insideInterpreter(const void* address) const {
    HMODULE owner = nullptr;
    return address != nullptr &&
           GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(address), &owner) &&
           owner == library;
}

void HostState::restoreHostOwned() const {
    SetUnhandledExceptionFilter(filter);
    for (int i = 0; i < kSignals; ++i)
        if (handlers[i] != SIG_ERR) std::signal(kSignalNumbers[i], handlers[i]);
}

void HostState::restoreAll() const {
    LPTOP_LEVEL_EXCEPTION_FILTER current = currentFilter();
    if (current != filter && (current == nullptr || insideInterpreter(reinterpret_cast<const void*>(current))))
        SetUnhandledExceptionFilter(filter);
    for (int i = 0; i < kSignals; ++i) {
        Handler now = currentHandler(kSignalNumbers[i]);
        if (handlers[i] == SIG_ERR || now == handlers[i]) continue;
        // A handler outside the DLL was installed by the host meanwhile and stays.
        if (now == SIG_DFL || insideInterpreter(reinterpret_cast<const void*>(now)))
            std::signal(kSignalNumbers[i], handlers[i]);
    }
}

void WINAPI RubyStack::fiberMain(void* self) {
    auto* stack = static_cast<const RubyStack*>(self);
    // Returning from a fiber's function would end the thread, so each later switch resumes here
    // and loops to the newly stored work.
    for (;;) {
        stack->function(stack->argument);
        SwitchToFiber(stack->caller);
    }
}

// The starting thread stays a fiber while Ruby is started (unless the host
// made it one already), so that no call into Ruby can fail to switch.
bool RubyStack::allocate() {
    // Remembers who converted the thread, so that release leaves a host's own fiber alone.
    converted = !IsThreadAFiber();
    if (converted && ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH) == nullptr) return false;
    fiber = CreateFiberEx(64 * 1024, kSize, FIBER_FLAG_FLOAT_SWITCH, &fiberMain, this);
    if (fiber == nullptr && converted) ConvertFiberToThread();
    return fiber != nullptr;
}

void RubyStack::release() {
    if (fiber == nullptr) return;
    DeleteFiber(fiber);
    fiber = nullptr;
    if (converted) ConvertFiberToThread();
}

void RubyStack::call(void (*work)(void*), void* data) const {
    // A nested call already on the fiber runs directly; switching would overwrite caller with the
    // fiber itself and lose the way back.
    if (fiber == nullptr || GetCurrentFiber() == fiber) {
        work(data);
        return;
    }
    caller = GetCurrentFiber();
    function = work;
    argument = data;
    SwitchToFiber(fiber);
}

}  // namespace platform
