// What a test asks the kernel for and Java can't: the POSIX timers of the
// process that are armed.
#include <jni.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The timers that signal sig on expiry and are armed now; -1 when
// /proc/self/timers can't be read.
extern "C" JNIEXPORT jint JNICALL Java_SignalMachineryScenarios_armedTimers(JNIEnv*, jclass, jint sig) {
    FILE* timers = std::fopen("/proc/self/timers", "r");
    if (timers == nullptr) return -1;
    int armed = 0;
    long id = -1;
    char line[256];
    while (std::fgets(line, sizeof line, timers) != nullptr) {
        int signal = 0;
        if (std::sscanf(line, "ID: %ld", &id) == 1) continue;
        if (std::sscanf(line, "signal: %d/", &signal) != 1 || signal != sig || id < 0) continue;
        struct itimerspec left = {};
        // The kernel's own id, as /proc shows it.
        if (syscall(SYS_timer_gettime, static_cast<int>(id), &left) == 0 &&
            (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0))
            ++armed;
    }
    std::fclose(timers);
    return armed;
}
