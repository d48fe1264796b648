// The claim is a mutex named for the process, which one copy creates and
// the others find; it goes with the process.
#include "platform/platform.h"

namespace platform {

bool ProcessClaim::take() {
    if (held != nullptr) return true;
    char name[64];
    wsprintfA(name, "Local\\sample.vantrel.ruby.%lu", GetCurrentProcessId());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    held = mutex;
    return true;
}

void ProcessClaim::give() {
    if (kept) return;
    if (held != nullptr) CloseHandle(held);
    held = nullptr;
}

}  // namespace platform
