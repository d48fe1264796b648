// What the machine charges for handing work between two threads that
// sleep in the kernel while they wait, with no JVM and no Ruby: two
// threads pass a turn back and forth through a futex, first on two CPUs,
// then both on one. A caller of RubyThread that parks pays this for every
// call; the figure bounds what a hand-over between threads can cost.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

constexpr int kRounds = 100000;
std::atomic<int> turn{0};  // 0: the first thread's turn, 1: the second's

void waitWhile(int value) {
    while (turn.load() == value)
        syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void pass(int to) {
    turn.store(to);
    syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void pin(pthread_t thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void* second(void*) {
    for (int i = 0; i < kRounds; i++) {
        waitWhile(0);
        pass(0);
    }
    return nullptr;
}

void measure(const char* where, int firstCpu, int secondCpu) {
    turn.store(0);
    pin(pthread_self(), firstCpu);
    pthread_t other;
    pthread_create(&other, nullptr, &second, nullptr);
    pin(other, secondCpu);
    double wall = seconds(CLOCK_MONOTONIC);
    double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kRounds; i++) {
        pass(1);
        waitWhile(1);
    }
    pthread_join(other, nullptr);
    wall = seconds(CLOCK_MONOTONIC) - wall;
    cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    std::printf("Hand-off through a futex, %s: %.2f us of wall time, %.2f us of CPU time (both threads) a hand-off\n",
                where, wall / (2.0 * kRounds) * 1e6, cpu / (2.0 * kRounds) * 1e6);
}

}  // namespace

int main() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpus[2] = {-1, -1};
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; cpu++)
        if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
    if (cpus[1] >= 0) measure("two CPUs", cpus[0], cpus[1]);
    measure("one CPU", cpus[0], cpus[0]);
    return 0;
}
