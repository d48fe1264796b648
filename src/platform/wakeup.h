// One thread's wait for a wake-up that any thread may post, also before
// the wait begins (it is then not lost), as a park's permit. On Linux it is
// a futex in the process's own memory: no descriptor that the process can
// run out of, that Ruby code can close (a number then reused by a file of
// its own would take the posts), or that a forked child shares. A signal
// whose handler does not restart calls ends the wait early too.
#pragma once

#include "platform.h"

#ifndef _WIN32
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#endif

namespace platform {

class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

#ifdef _WIN32
    // Until a post since the last wait returned, then takes it.
    void wait() {
        AcquireSRWLockExclusive(&srw);
        while (!posted) SleepConditionVariableSRW(&condition, &srw, INFINITE, 0);
        posted = false;
        ReleaseSRWLockExclusive(&srw);
    }

    // A post since the last wait or take, taken; false, at once, without.
    bool take() {
        AcquireSRWLockExclusive(&srw);
        bool was = posted;
        posted = false;
        ReleaseSRWLockExclusive(&srw);
        return was;
    }

    void post() {
        AcquireSRWLockExclusive(&srw);
        posted = true;
        ReleaseSRWLockExclusive(&srw);
        WakeConditionVariable(&condition);
    }

private:
    SRWLOCK srw = SRWLOCK_INIT;
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
    bool posted = false;
#else
    // Until a post since the last wait returned (then takes it), or a signal.
    void wait() {
        while (word.exchange(0, std::memory_order_acquire) == 0) {
            if (futex(FUTEX_WAIT_PRIVATE, 0) == -1 && errno == EINTR) return;
        }
    }

    // A post since the last wait or take, taken; false, at once, without.
    bool take() { return word.exchange(0, std::memory_order_acquire) != 0; }

    // Async-signal-safe: errno is kept for the code it interrupts.
    void post() {
        if (word.exchange(1, std::memory_order_release) != 0) return;
        int saved = errno;
        futex(FUTEX_WAKE_PRIVATE, 1);
        errno = saved;
    }

private:
    long futex(int operation, int value) {
        return syscall(SYS_futex, reinterpret_cast<int*>(&word), operation, value, nullptr, nullptr, 0);
    }

    // 1 while a post waits to be taken; the kernel reads it as an int.
    std::atomic<int> word{0};
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "a futex word is a plain int");
#endif
};

}  // namespace platform
