#include "platform/host_state.h"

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

Handler currentHandler(int sig) {
    Handler current = std::signal(sig, SIG_DFL);
    if (current != SIG_ERR) std::signal(sig, current);
    return current;
}

}  // namespace

void HostState::saveBeforeLoad() {
    filter = currentFilter();
    loadSaved = true;
}

void HostState::undoLoad() {
    if (loadSaved && currentFilter() != filter) SetUnhandledExceptionFilter(filter);
    loadSaved = false;
}

void HostState::capture(HINSTANCE interpreter) {
    library = interpreter;
    for (int i = 0; i < kSignals; ++i) handlers[i] = currentHandler(kSignalNumbers[i]);
}

bool HostState::insideInterpreter(const void* address) const {
    HMODULE owner = nullptr;
    return address != nullptr &&
           GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(address), &owner) &&
           owner == library;
}

void HostState::restoreHostOwned() {
    SetUnhandledExceptionFilter(filter);
    for (int i = 0; i < kSignals; ++i)
        if (handlers[i] != SIG_ERR) std::signal(kSignalNumbers[i], handlers[i]);
}

void HostState::restoreAll() {
    LPTOP_LEVEL_EXCEPTION_FILTER current = currentFilter();
    if (current != filter && (current == nullptr || insideInterpreter(reinterpret_cast<const void*>(current))))
        SetUnhandledExceptionFilter(filter);
    for (int i = 0; i < kSignals; ++i) {
        Handler now = currentHandler(kSignalNumbers[i]);
        if (handlers[i] == SIG_ERR || now == handlers[i]) continue;
        if (now == SIG_DFL || insideInterpreter(reinterpret_cast<const void*>(now)))
            std::signal(kSignalNumbers[i], handlers[i]);
    }
}

}  // namespace platform
