#include "platform/linux/shield/process_shield.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "platform/linux/shield/child_signal.h"
#include "platform/linux/stack/fault_stack.h"
#include "platform/linux/shield/shield.h"
#include "platform/linux/shield/signal_shield.h"
#include "platform/linux/shield/slot_table.h"

namespace platform {
namespace process_shield {
namespace {

struct RubyThreadStart {
    void* (*routine)(void*);
    void* argument;
    void* faultStack;
};

// The thread's alternate stack, for as long as it runs; also when it exits
// or is cancelled.
class RubyThreadStack {
public:
    explicit RubyThreadStack(void* region) : region(region) { fault_stack::install(region, true); }
    ~RubyThreadStack() {
        stack_t none = {};
        none.ss_flags = SS_DISABLE;
        sigaltstack(&none, nullptr);
        fault_stack::unmap(region);
    }
    RubyThreadStack(const RubyThreadStack&) = delete;
    RubyThreadStack& operator=(const RubyThreadStack&) = delete;

private:
    void* region;
};

void* runRubyThread(void* started) {
    RubyThreadStart start = *static_cast<RubyThreadStart*>(started);
    delete static_cast<RubyThreadStart*>(started);
    RubyThreadStack stack(start.faultStack);
    return start.routine(start.argument);
}

// The children that Ruby started: a fork's in the parent, a vfork's by the
// child itself before it execs, in the memory it shares with the parent.
// A child that can't be recorded is not started, and Ruby raises: a fork
// fails with ENOMEM (Ruby retries EAGAIN forever; a slot is taken before
// the fork, kForking until the child's pid is known), an exec in a vforked
// child with EAGAIN.
SlotTable<pid_t, 4096> rubyChildren;
constexpr pid_t kForking = -1;

// In a child of Ruby's, just before it becomes another program. False when
// there is no room to record it.
bool recordRubyChild() {
    if (!shield::up() || getpid() == shield::process()) return true;
    pid_t self = getpid();
    if (rubyChildren.find(self) == nullptr && rubyChildren.add(self) == nullptr) {
        errno = EAGAIN;
        return false;
    }
    child_signal::passOnToProgram();
    return true;
}

// execl and execle as execv and execve; Ruby passes a handful of arguments.
constexpr int kExecArguments = 256;

// Collects the arguments that follow arg up to the null one, then, for
// execle, the environment after it.
struct ExecArguments {
    char* argv[kExecArguments];
    char* const* envp = nullptr;
    bool fit = true;

    ExecArguments(const char* arg, va_list& rest, bool withEnvironment) {
        int count = 0;
        for (; arg != nullptr; arg = va_arg(rest, const char*)) {
            if (count == kExecArguments - 1) {
                fit = false;
                break;
            }
            argv[count++] = const_cast<char*>(arg);
        }
        argv[count] = nullptr;
        if (fit && withEnvironment) envp = va_arg(rest, char* const*);
        if (!fit) errno = E2BIG;
    }
};

bool ended(int status) { return WIFEXITED(status) || WIFSIGNALED(status); }

// While Ruby has its children reaped unseen, a child that ended is not
// reported: the wait goes on, or fails with ECHILD, as the kernel's would.
bool unseen(int status) { return child_signal::ignored() && ended(status); }

// A wait for one given child (or group): the real wait, and the child
// leaves the record once it has ended.
pid_t waitForGiven(pid_t pid, int* status, int options) {
    int seen = 0;
    pid_t result = waitpid(pid, &seen, options);
    if (result > 0 && ended(seen))
        if (auto* slot = rubyChildren.find(result)) slot->store(0);
    if (result > 0 && unseen(seen)) {
        errno = ECHILD;
        return -1;
    }
    if (status != nullptr && result > 0) *status = seen;
    return result;
}

// Until one of Ruby's children ends, or for a while (a child that Ruby
// starts meanwhile is waited for from the next look); where the kernel has
// no pidfd_open, a millisecond. -1 with errno EINTR when a signal came.
int sleepOnRubysChildren() {
    constexpr int kWhile = 50;  // ms
    constexpr int kMost = 256;  // children watched at once; the rest at the next look
    struct pollfd watched[kMost];
    int count = 0;
    bool pidfds = true;
    rubyChildren.forEach([&](std::atomic<pid_t>&, pid_t child) {
        if (child == kForking || count == kMost || !pidfds) return;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (pidfd >= 0)
            watched[count++] = {pidfd, POLLIN, 0};
        else if (errno == ENOSYS || errno == EMFILE || errno == ENFILE)
            pidfds = false;
    });
    int result = 0;
    if (pidfds) {
        result = poll(watched, static_cast<nfds_t>(count), kWhile);
    } else {
        struct timespec pause = {0, 1000000};
        result = nanosleep(&pause, nullptr);
    }
    int seen = errno;
    for (int i = 0; i < count; ++i) close(watched[i].fd);
    errno = seen;
    return result < 0 ? -1 : 0;
}

}  // namespace

// Where there is no room for the thread's alternate stack, the thread is
// not made: Ruby raises ThreadError.
int shieldedPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                          void* argument) {
    if (!shield::applies()) return pthread_create(thread, attributes, routine, argument);
    void* faultStack = fault_stack::map();
    if (faultStack == nullptr) return EAGAIN;
    auto* start = new (std::nothrow) RubyThreadStart{routine, argument, faultStack};
    if (start == nullptr) {
        fault_stack::unmap(faultStack);
        return EAGAIN;
    }
    int result = pthread_create(thread, attributes, &runRubyThread, start);
    if (result != 0) {
        delete start;
        fault_stack::unmap(faultStack);
    }
    return result;
}

pid_t shieldedFork() {
    if (!shield::applies()) return fork();
    std::atomic<pid_t>* slot = rubyChildren.add(kForking);
    if (slot == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    pid_t child = fork();
    // The child, in its own copy, finds itself there when it execs.
    slot->store(child > 0 ? child : child == 0 ? getpid() : 0);
    if (child == 0) signal_shield::settleForkedChild();
    // One that ended before it was recorded goes unseen too.
    if (child > 0 && child_signal::ignored()) reapEnded();
    return child;
}

int shieldedExecve(const char* path, char* const argv[], char* const envp[]) {
    return recordRubyChild() ? execve(path, argv, envp) : -1;
}

int shieldedExecv(const char* path, char* const argv[]) {
    return recordRubyChild() ? execv(path, argv) : -1;
}

int shieldedExecl(const char* path, const char* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    ExecArguments exec(arg, rest, false);
    va_end(rest);
    return exec.fit ? shieldedExecv(path, exec.argv) : -1;
}

int shieldedExecle(const char* path, const char* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    ExecArguments exec(arg, rest, true);
    va_end(rest);
    return exec.fit ? shieldedExecve(path, exec.argv, exec.envp) : -1;
}

// Waiting for any child, Ruby gets only its own: the JVM's children are
// the JVM's to reap, with their statuses. Without children of its own Ruby
// gets ECHILD, as from a process with none.
pid_t shieldedWaitpid(pid_t pid, int* status, int options) {
    if (!shield::applies()) return waitpid(pid, status, options);
    if (pid > 0 || pid < -1) return waitForGiven(pid, status, options);
    for (;;) {
        bool any = false;
        pid_t reaped = 0;
        int seen = 0;
        rubyChildren.forEach([&](std::atomic<pid_t>& slot, pid_t child) {
            if (reaped != 0) return;
            if (child == kForking) {  // about to be one
                any = true;
                return;
            }
            pid_t result = waitpid(child, &seen, options | WNOHANG);
            if (result == child) {
                reaped = child;
                if (ended(seen)) slot.store(0);
            } else if (result < 0 && errno == ECHILD) {
                slot.store(0);  // reaped by someone else
            } else {
                any = true;
            }
        });
        if (reaped != 0 && unseen(seen)) continue;
        if (reaped != 0) {
            if (status != nullptr) *status = seen;
            return reaped;
        }
        if (!any) {
            errno = ECHILD;
            return -1;
        }
        if (options & WNOHANG) return 0;
        // While Ruby's children go unseen, the handler may reap one before a
        // wait on the whole process sees it: sleep on Ruby's own instead.
        if (child_signal::ignored()) {
            if (sleepOnRubysChildren() < 0 && errno == EINTR) return -1;
            continue;
        }
        // Sleep until some child is waitable, without reaping it; when that
        // is the JVM's, its reaper takes it soon.
        siginfo_t info = {};
        int changes = WEXITED | ((options & WUNTRACED) ? WSTOPPED : 0) | (options & WCONTINUED);
        if (waitid(P_ALL, 0, &info, changes | WNOWAIT) != 0 && errno == EINTR) return -1;
        if (info.si_pid != 0 && rubyChildren.find(info.si_pid) == nullptr) {
            // One that nobody reaps (another component's) would wake the
            // wait above at once, again and again: sleep on Ruby's own.
            if (!(options & (WUNTRACED | WCONTINUED)) && sleepOnRubysChildren() < 0 && errno == EINTR) return -1;
        }
    }
}

void reapEnded() {
    rubyChildren.forEach([](std::atomic<pid_t>& slot, pid_t child) {
        int seen = 0;
        if (child == kForking) return;
        pid_t result = waitpid(child, &seen, WNOHANG);
        if ((result == child && ended(seen)) || (result < 0 && errno == ECHILD)) slot.store(0);
    });
}

// Ruby's process title support takes over environ, emptying it and then
// refilling it while other threads may read it or exec with it; the title
// it would set is the JVM's. Not done: $0= then changes nothing.
void shieldedInitSetproctitle(int, char**) {}

// The JVM's SIGINT and SIGQUIT stay its own while the command runs: Ctrl-C
// then ends the JVM as at any other time. The child starts with the
// caller's mask, and the default action where the JVM has a handler, as
// after any exec.
int shieldedSystem(const char* command) {
    if (!shield::applies()) return system(command);
    if (command == nullptr) return access("/bin/sh", X_OK) == 0;
    sigset_t child, before;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, &before);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &before);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char shell[] = "sh", option[] = "-c";
    char* arguments[] = {shell, option, const_cast<char*>(command), nullptr};
    pid_t pid = 0;
    int status = -1;
    int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        status = 127 << 8;  // as libc reports a shell that could not run
    } else {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
}

}  // namespace process_shield
}  // namespace platform
