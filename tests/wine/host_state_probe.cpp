// The process-wide state a Windows host keeps while the real Ruby 1.8 starts
// and stops inside it: the C runtime's signal() handlers and the
// unhandled-exception filter. Run by tests/win32-avian/run.sh with the real
// msvcrt-ruby18.dll on the search path.
// Usage: host_state_probe <sample.vantrel.dll>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "fake_jni.h"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL %s\n", what.c_str());
    }
}

void hostHandler(int) {}
LONG WINAPI hostFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

using Handler = void (*)(int);
// The C runtime reports a handler only when another is set, so SIG_DFL goes in for a moment and
// the old one is put straight back. Between the two calls the signal has its default action.
Handler queried(int sig) {
    Handler current = std::signal(sig, SIG_DFL);
    std::signal(sig, current);
    return current;
}

// Reads by swapping too: null selects the default handling until the second call restores what was
// found.
LPTOP_LEVEL_EXCEPTION_FILTER currentFilter() {
    LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(current);
    return current;
}

// Drives both the installation in main and the checks, so a signal added here is covered in both
// places.
const struct {
    int number;
    const char* name;
} kSignals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGBREAK, "SIGBREAK"}, {SIGABRT, "SIGABRT"},
                {SIGSEGV, "SIGSEGV"}, {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"}};

// Makes eight checks, seven signals and the filter. A full run calls this twice and adds four
// checks of its own, so success prints 20 passed.
void checkHostState(const std::string& when) {
    for (const auto& s : kSignals) check(queried(s.number) == &hostHandler, std::string(s.name) + " is the host's " + when);
    check(currentFilter() == &hostFilter, "the exception filter is the host's " + when);
}

using Native = jboolean(JNICALL*)(JNIEnv*, jobject);

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: host_state_probe <sample.vantrel.dll>\n");
        return 2;
    }
    // The host's handlers must be in place before the library loads, so that the checks after
    // start also catch a change made while loading.
    for (const auto& s : kSignals) std::signal(s.number, &hostHandler);
    SetUnhandledExceptionFilter(&hostFilter);

    HMODULE library = LoadLibraryA(argv[1]);
    if (library == nullptr) {
        std::printf("FAIL LoadLibraryA(%s)\n", argv[1]);
        return 1;
    }
    // The suffix @8 is the stdcall decoration for two four-byte arguments, so these names exist
    // only in a 32-bit build.
    auto start = reinterpret_cast<Native>(reinterpret_cast<void*>(GetProcAddress(library, "Java_JNIRubyService_start@8")));
    auto stop = reinterpret_cast<Native>(reinterpret_cast<void*>(GetProcAddress(library, "Java_JNIRubyService_stop@8")));
    if (start == nullptr || stop == nullptr) {
        std::printf("FAIL the natives are not exported\n");
        return 1;
    }
    FakeJvm jvm;
    jobject receiver = jvm.newArray("");
    check(start(jvm.env(), receiver) != JNI_FALSE, "start returns true with the real Ruby 1.8");
    // GetModuleHandleA finds a module already in the process and never loads one, so this cannot
    // pass by bringing Ruby in itself.
    check(GetModuleHandleA("msvcrt-ruby18.dll") != nullptr, "Ruby 1.8 is loaded");
    checkHostState("after start");
    check(stop(jvm.env(), receiver) != JNI_FALSE, "stop returns true");
    checkHostState("after stop");
    check(jvm.takeFaults().empty() && jvm.takePending() == nullptr, "no JNI fault and no exception pending");
    std::printf("host-state: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
