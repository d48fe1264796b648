#include "platform/linux/stack/ruby_timer.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/stack/ruby_thread.h"
#include "platform/linux/shield/shield.h"

// Older C libraries name the target thread of SIGEV_THREAD_ID only so.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace platform {
namespace ruby_timer {
namespace {

// Ruby makes one timer in a process. Read from signal handlers: atomics.
timer_t rubyTimer;
std::atomic<bool> known{false};
std::atomic<bool> wanted{false};            // armed, as far as Ruby knows
std::atomic<long long> firstExpiry{0};      // nanoseconds
std::atomic<long long> laterExpiries{0};

long long nanoseconds(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

struct timespec timespecOf(long long ns) {
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

bool armedNow() { return ruby_thread::ownerInside() && wanted.load(); }

// Puts the kernel's timer where Ruby's wish and the owner's place say,
// again until neither changed meanwhile: whoever changes one of them last
// settles it. Async-signal-safe.
void settle() {
    for (;;) {
        bool armed = armedNow();
        struct itimerspec value = {};
        if (armed) {
            value.it_value = timespecOf(firstExpiry.load());
            value.it_interval = timespecOf(laterExpiries.load());
        }
        timer_settime(rubyTimer, 0, &value, nullptr);
        if (armed == armedNow()) return;
    }
}

bool isRubys(timer_t timer) { return known.load() && timer == rubyTimer && getpid() == shield::process(); }

}  // namespace

void ownerMoved() {
    if (known.load() && wanted.load()) settle();
}

int shieldedTimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer) {
    bool rubys = shield::applies() && ruby_thread::isOwner(pthread_self()) && event != nullptr &&
                 event->sigev_notify == SIGEV_SIGNAL && !known.load();
    if (!rubys) return timer_create(clock, event, timer);
    struct sigevent directed = *event;
    directed.sigev_notify = SIGEV_THREAD_ID;
    directed.sigev_notify_thread_id = static_cast<pid_t>(gettid());
    if (timer_create(clock, &directed, timer) != 0) return -1;
    rubyTimer = *timer;
    wanted = false;
    known = true;
    return 0;
}

// Ruby arms and disarms with relative times.
int shieldedTimerSettime(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* previous) {
    if (!isRubys(timer) || value == nullptr || (flags & TIMER_ABSTIME)) return timer_settime(timer, flags, value, previous);
    if (previous != nullptr && timer_gettime(timer, previous) != 0) return -1;
    bool arm = value->it_value.tv_sec != 0 || value->it_value.tv_nsec != 0;
    if (arm) {
        firstExpiry = nanoseconds(value->it_value);
        laterExpiries = nanoseconds(value->it_interval);
    }
    wanted = arm;
    settle();
    return 0;
}

int shieldedTimerDelete(timer_t timer) {
    if (isRubys(timer)) known = false;
    return timer_delete(timer);
}

}  // namespace ruby_timer
}  // namespace platform
