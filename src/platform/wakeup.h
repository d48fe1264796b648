// One thread's wait for a wake-up that any thread may post, also before
// the wait begins (it is then not lost), as a park's permit. On Linux a
// signal that the waiting thread handles ends the wait early too: Ruby
// wakes a thread blocked outside the interpreter so (its timer's
// SIGVTALRM) to hand it a trap.
#pragma once

#include "platform.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#endif

namespace platform {

class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

#ifdef _WIN32
    // Whether waits can be had.
    bool ready() { return true; }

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
    // Whether waits can be had: false where no descriptor could be made
    // (the process at its limit of them), when a wait would never end.
    bool ready() { return descriptor() >= 0; }

    // Until a post since the last wait returned (then takes it), or a
    // signal. poll is never restarted after a handler, whatever its flags.
    void wait() {
        struct pollfd ready = {descriptor(), POLLIN, 0};
        if (poll(&ready, 1, -1) != 1) return;
        eventfd_t posts = 0;
        eventfd_read(ready.fd, &posts);
    }

    // A post since the last wait or take, taken; false, at once, without.
    bool take() {
        eventfd_t posts = 0;
        return eventfd_read(descriptor(), &posts) == 0;
    }

    // Async-signal-safe once made; made by the first post or wait, which
    // both see.
    void post() { eventfd_write(descriptor(), 1); }

private:
    int descriptor() {
        int made = fd.load(std::memory_order_acquire);
        if (made >= 0) return made;
        made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        int none = -1;
        if (!fd.compare_exchange_strong(none, made, std::memory_order_acq_rel)) {
            close(made);
            return none;
        }
        return made;
    }

    std::atomic<int> fd{-1};
#endif
};

}  // namespace platform
