#include "platform.h"
#include "platform_posix_arch.h"

#include <time.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace platform {
namespace {

// A fixed table of nonzero values that any thread may add and remove
// without a lock, and that a signal handler or a forked child may read.
template <class Value, int kSlots>
class SlotTable {
public:
    std::atomic<Value>* add(Value value) {
        for (int i = 0; i < kSlots; ++i) {
            Value free = 0;
            if (!slots[i].compare_exchange_strong(free, value)) continue;
            int seen = used.load();
            while (seen < i + 1 && !used.compare_exchange_weak(seen, i + 1)) {
            }
            return &slots[i];
        }
        return nullptr;
    }
    std::atomic<Value>* find(Value value) {
        int seen = used.load(std::memory_order_acquire);
        for (int i = 0; i < seen; ++i)
            if (slots[i].load(std::memory_order_relaxed) == value) return &slots[i];
        return nullptr;
    }
    template <class Visit>
    void forEach(Visit&& visit) {
        int seen = used.load(std::memory_order_acquire);
        for (int i = 0; i < seen; ++i) {
            Value value = slots[i].load(std::memory_order_relaxed);
            if (value != 0) visit(slots[i], value);
        }
    }

private:
    std::atomic<Value> slots[kSlots] = {};
    std::atomic<int> used{0};  // slots ever taken, from the first
};

// The shield is up from start to stop, in this process only: a child that
// Ruby forks (or vforks, sharing this memory) gets the real calls and
// writes nothing of the shield's.
std::atomic<bool> shieldUp{false};
pid_t shieldProcess = 0;
// Ruby's own start-up: what it installs then, nobody asked it for.
std::atomic<bool> starting{false};

// libc's own sigaction, whatever interposes on it (libjsig keeps a JVM's
// handlers first and would take the dispatcher's place for itself).
using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);
SigactionFunction kernelSigaction = &sigaction;

void findKernelSigaction() {
    if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
        if (void* own = dlsym(libc, "sigaction")) kernelSigaction = reinterpret_cast<SigactionFunction>(own);
        dlclose(libc);
    }
}

bool shieldApplies() { return shieldUp.load(std::memory_order_acquire) && getpid() == shieldProcess; }

// Per signal: whether the host owns it, what the interpreter asked for while
// the kernel kept the disposition (and whether it asked), and what it
// installed for real.
struct Shadow {
    bool owned = false;
    struct sigaction action = {};
    bool rubyAsked = false;
    bool rubySet = false;
    sighandler_t rubyHandler = SIG_DFL;
};
Shadow shadows[NSIG];

sighandler_t handlerOf(const struct sigaction& action) { return action.sa_handler; }

// The host owns a signal that had a disposition at start, or that got one
// since from someone other than the interpreter (the JVM installs some
// handlers late, Java code through sun.misc.Signal).
bool hostOwns(int sig) {
    Shadow& shadow = shadows[sig];
    if (shadow.owned) return true;
    struct sigaction current = {};
    if (kernelSigaction(sig, nullptr, &current) != 0) return false;
    if (handlerOf(current) == SIG_DFL || (shadow.rubySet && handlerOf(current) == shadow.rubyHandler)) return false;
    shadow.owned = true;
    shadow.action = current;
    return true;
}

bool shielded(int sig) { return sig > 0 && sig < NSIG && sig != SIGKILL && sig != SIGSTOP; }

// What the interpreter needs for itself: its threads' wake-up signal,
// SIGCHLD for waiting on its children, and SIGSEGV to recover from its
// stack overflowing (behind the dispatcher where the host has SIGSEGV).
bool interpreterNeeds(int sig) { return sig == SIGVTALRM || sig == SIGCHLD || sig == SIGSEGV; }

// A host-owned signal stays the host's: Ruby's handler, its trap, is never
// installed, and Ruby reads back what the kernel has, so that it signals
// its own process for real. What Ruby installs while it starts stays
// private too, but for what it needs: a signal nobody asked for keeps its
// disposition. Later, Ruby code's traps on other signals are installed.
int shieldedSigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    if (!shieldUp.load(std::memory_order_acquire)) return sigaction(sig, action, previous);
    // A child gets the kernel itself: an interposer such as libjsig keeps
    // its own records, in memory a vforked child shares with this process.
    if (!shielded(sig) || getpid() != shieldProcess) return kernelSigaction(sig, action, previous);
    Shadow& shadow = shadows[sig];
    if (hostOwns(sig) || (action != nullptr && starting && !interpreterNeeds(sig))) {
        // SIGSEGV's record is the handler that the dispatcher runs. Ruby
        // puts back what it is given here when it is done with a handler of
        // its own (compaction's), so it is given its own record: given the
        // dispatcher, it would put the dispatcher in front of itself.
        if (previous != nullptr) {
            if (sig == SIGSEGV && shadow.rubyAsked)
                *previous = shadow.action;
            else if (kernelSigaction(sig, nullptr, previous) != 0)
                return -1;
        }
        if (action != nullptr) {
            shadow.action = *action;
            shadow.rubyAsked = true;
        }
        return 0;
    }
    int result = kernelSigaction(sig, action, previous);
    if (result == 0 && action != nullptr) {
        shadow.rubySet = true;
        shadow.rubyHandler = handlerOf(*action);
    }
    return result;
}

sighandler_t shieldedSignal(int sig, sighandler_t handler) {
    // What glibc's signal() installs.
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (shielded(sig)) sigaddset(&action.sa_mask, sig);
    struct sigaction previous = {};
    if (shieldedSigaction(sig, &action, &previous) != 0) return SIG_ERR;
    return handlerOf(previous);
}

// The stack the interpreter runs on, and the thread it belongs to.
char* rubyStackLow = nullptr;  // lowest usable byte, above the guard page
size_t rubyStackSize = 0;
pthread_t stackOwner;
bool stackOwned = false;

bool onStartingThread() { return starting && stackOwned && pthread_equal(pthread_self(), stackOwner); }

// Ruby takes its main thread's stack bounds from pthread_getattr_np; for
// the interpreter's thread it gets the stack that RubyStack made, less a
// reserve below which Ruby raises SystemStackError before a guard page.
constexpr size_t kStackReserve = 256 * 1024;

int shieldedGetattr(pthread_t thread, pthread_attr_t* attributes) {
    int result = pthread_getattr_np(thread, attributes);
    if (result == 0 && stackOwned && rubyStackLow != nullptr && pthread_equal(thread, stackOwner))
        pthread_attr_setstack(attributes, rubyStackLow + kStackReserve, rubyStackSize - kStackReserve);
    return result;
}

// While it starts, Ruby probes its whole stack unless the stack limit is
// unlimited; on the RubyStack that only makes every page resident. Ruby
// alone reads it as unlimited: the process's limit, which every child
// inherits, stays.
int shieldedGetrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
    int result = getrlimit(resource, limit);
    if (result == 0 && resource == RLIMIT_STACK && onStartingThread() && shieldApplies())
        limit->rlim_cur = RLIM_INFINITY;
    return result;
}

// Ruby's process title support takes over environ, emptying it and then
// refilling it while other threads may read it or exec with it; the title
// it would set is the JVM's. Not done: $0= then changes nothing.
void shieldedInitSetproctitle(int, char**) {}

// The threads that the interpreter made, for the fault dispatcher, which
// can't take a lock.
SlotTable<pthread_t, 1024> rubyThreads;

class RubyThreadRecord {
public:
    RubyThreadRecord() : slot(rubyThreads.add(pthread_self())) {}
    // Also when the thread exits or is cancelled: its id may be reused.
    ~RubyThreadRecord() {
        if (slot != nullptr) slot->store(0);
    }
    RubyThreadRecord(const RubyThreadRecord&) = delete;
    RubyThreadRecord& operator=(const RubyThreadRecord&) = delete;

private:
    std::atomic<pthread_t>* slot;
};

bool isRubyThread(pthread_t self) { return rubyThreads.find(self) != nullptr; }

struct RubyThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* runRubyThread(void* started) {
    RubyThreadStart start = *static_cast<RubyThreadStart*>(started);
    delete static_cast<RubyThreadStart*>(started);
    RubyThreadRecord record;
    return start.routine(start.argument);
}

int shieldedPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                          void* argument) {
    if (!shieldApplies()) return pthread_create(thread, attributes, routine, argument);
    auto* start = new (std::nothrow) RubyThreadStart{routine, argument};
    if (start == nullptr) return EAGAIN;
    int result = pthread_create(thread, attributes, &runRubyThread, start);
    if (result != 0) delete start;
    return result;
}

// The children that Ruby started: a fork's in the parent, a vfork's by the
// child itself before it execs, in the memory it shares with the parent.
SlotTable<pid_t, 4096> rubyChildren;

pid_t shieldedFork() {
    pid_t child = fork();
    if (child > 0 && shieldApplies()) rubyChildren.add(child);
    return child;
}

// In a child of Ruby's, just before it becomes another program.
void recordRubyChild() {
    if (!shieldUp.load(std::memory_order_acquire) || getpid() == shieldProcess) return;
    pid_t self = getpid();
    if (rubyChildren.find(self) == nullptr) rubyChildren.add(self);
}

int shieldedExecve(const char* path, char* const argv[], char* const envp[]) {
    recordRubyChild();
    return execve(path, argv, envp);
}

int shieldedExecv(const char* path, char* const argv[]) {
    recordRubyChild();
    return execv(path, argv);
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

bool ended(int status) { return WIFEXITED(status) || WIFSIGNALED(status); }

// Waiting for any child, Ruby gets only its own: the JVM's children are
// the JVM's to reap, with their statuses. Without children of its own Ruby
// gets ECHILD, as from a process with none.
pid_t shieldedWaitpid(pid_t pid, int* status, int options) {
    if (!shieldApplies()) return waitpid(pid, status, options);
    if (pid > 0 || pid < -1) {
        int seen = 0;
        pid_t result = waitpid(pid, &seen, options);
        if (result > 0 && ended(seen))
            if (auto* slot = rubyChildren.find(result)) slot->store(0);
        if (status != nullptr && result > 0) *status = seen;
        return result;
    }
    for (;;) {
        bool any = false;
        pid_t reaped = 0;
        int seen = 0;
        rubyChildren.forEach([&](std::atomic<pid_t>& slot, pid_t child) {
            if (reaped != 0) return;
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
        if (reaped != 0) {
            if (status != nullptr) *status = seen;
            return reaped;
        }
        if (!any) {
            errno = ECHILD;
            return -1;
        }
        if (options & WNOHANG) return 0;
        // Sleep until some child is waitable, without reaping it; when that
        // is the JVM's, its reaper takes it soon.
        siginfo_t info = {};
        int changes = WEXITED | ((options & WUNTRACED) ? WSTOPPED : 0) | (options & WCONTINUED);
        if (waitid(P_ALL, 0, &info, changes | WNOWAIT) != 0 && errno == EINTR) return -1;
        if (info.si_pid != 0 && rubyChildren.find(info.si_pid) == nullptr) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

void* shieldedDlopen(const char* file, int mode);
void* shieldedDlsym(void* handle, const char* name);

// Which imports are rebound: the signal calls, and the loader calls through
// which Ruby gets more code, in every object of the interpreter's; the rest
// in the interpreter library alone.
struct Import {
    const char* name;
    void* replacement;
    void* original;
    bool everyObject;
};
Import imports[] = {
    {"sigaction", reinterpret_cast<void*>(&shieldedSigaction), reinterpret_cast<void*>(&sigaction), true},
    {"signal", reinterpret_cast<void*>(&shieldedSignal), reinterpret_cast<void*>(&signal), true},
    {"dlopen", reinterpret_cast<void*>(&shieldedDlopen), reinterpret_cast<void*>(&dlopen), true},
    {"dlsym", reinterpret_cast<void*>(&shieldedDlsym), reinterpret_cast<void*>(&dlsym), true},
    {"pthread_getattr_np", reinterpret_cast<void*>(&shieldedGetattr), reinterpret_cast<void*>(&pthread_getattr_np), false},
    {"pthread_create", reinterpret_cast<void*>(&shieldedPthreadCreate), reinterpret_cast<void*>(&pthread_create), false},
    {"getrlimit", reinterpret_cast<void*>(&shieldedGetrlimit), reinterpret_cast<void*>(&getrlimit), false},
    {"ruby_init_setproctitle", reinterpret_cast<void*>(&shieldedInitSetproctitle), nullptr, false},
    {"fork", reinterpret_cast<void*>(&shieldedFork), reinterpret_cast<void*>(&fork), false},
    {"execve", reinterpret_cast<void*>(&shieldedExecve), reinterpret_cast<void*>(&execve), false},
    {"execv", reinterpret_cast<void*>(&shieldedExecv), reinterpret_cast<void*>(&execv), false},
    {"execl", reinterpret_cast<void*>(&shieldedExecl), reinterpret_cast<void*>(&execl), false},
    {"execle", reinterpret_cast<void*>(&shieldedExecle), reinterpret_cast<void*>(&execle), false},
    {"waitpid", reinterpret_cast<void*>(&shieldedWaitpid), reinterpret_cast<void*>(&waitpid), false},
};

// Code found by name reaches the shield too (Fiddle calling libc's signal).
void* shieldedDlsym(void* handle, const char* name) {
    void* found = dlsym(handle, name);
    if (found == nullptr || !shieldApplies()) return found;
    for (const Import& import : imports)
        if (import.everyObject && found == import.original) return import.replacement;
    return found;
}

// Set while the interpreter's thread is inside Ruby; only that thread
// writes it, and the dispatcher reads it on that thread.
volatile sig_atomic_t ownerInRuby = 0;

// The host's SIGSEGV action that the dispatcher stands in front of.
struct sigaction hostFault = {};
// Ruby's SIGSEGV handler once started: the one for its stack overflowing.
void* rubyOverflowHandler = nullptr;
bool dispatching = false;
size_t pageSize = 4096;

void invoke(const struct sigaction& action, int sig, siginfo_t* info, void* context) {
    if (action.sa_flags & SA_SIGINFO) {
        action.sa_sigaction(sig, info, context);
    } else if (action.sa_handler == SIG_DFL) {
        // The fault happens again on return, and ends the process as it would have.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        kernelSigaction(sig, &fallback, nullptr);
    } else if (action.sa_handler != SIG_IGN) {
        action.sa_handler(sig);
    }
}

// Ruby's own test for a fault that is its stack overflowing: the fault is
// on the stack pointer's page, the page below it, or between the stack and
// frame pointers. Anything else Ruby reports as a crash of its own.
bool stackOverflowShape(const siginfo_t* info, const ucontext_t* context) {
#if defined(__x86_64__)
    auto sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    auto bp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    auto sp = static_cast<uintptr_t>(context->uc_mcontext.sp);
    auto bp = static_cast<uintptr_t>(context->uc_mcontext.regs[29]);
#else
    (void)info;
    (void)context;
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    uintptr_t spPage = sp / pageSize;
    uintptr_t faultPage = reinterpret_cast<uintptr_t>(info->si_addr) / pageSize;
    uintptr_t bpPage = bp / pageSize;
    return spPage == faultPage || spPage == faultPage + 1 || (spPage <= faultPage && faultPage <= bpPage);
#endif
}

// In front of the host's SIGSEGV handler while Ruby is started. Ruby
// recovers from its stack overflowing (C code recursing: Marshal, the
// parser, inspect, on its own stack, a Fiber's or a Ruby thread's) with a
// handler on an alternate stack; the JVM's runs on the faulting stack,
// where an overflow leaves no room for it, and does not know Ruby's
// stacks. So a fault of that shape on a thread in Ruby goes to Ruby, and
// every other fault to the host's handler as the kernel would have called
// it: null checks, safepoints, and the JVM's crash report.
//
// While Ruby compacts its heap it protects the pages it moved objects from
// and has a handler of its own in place of the overflow one, which mends
// the stale reference that touched such a page. Then an access fault on a
// thread in Ruby is Ruby's too, as it would be in a process of Ruby's own.
void dispatchFault(int sig, siginfo_t* info, void* context) {
    pthread_t self = pthread_self();
    bool inRuby = (ownerInRuby && stackOwned && pthread_equal(self, stackOwner)) || isRubyThread(self);
    if (inRuby && info != nullptr && context != nullptr) {
        const struct sigaction& rubys = shadows[sig].action;
        bool barrier = info->si_code == SEGV_ACCERR && reinterpret_cast<void*>(rubys.sa_sigaction) != rubyOverflowHandler;
        if (barrier || stackOverflowShape(info, static_cast<const ucontext_t*>(context))) {
            invoke(rubys, sig, info, context);
            return;
        }
    }
    invoke(hostFault, sig, info, context);
}

// Protection of the mapping that holds address, from /proc/self/maps.
int protectionOf(const void* address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return -1;
    int protection = -1;
    char line[512];
    auto wanted = reinterpret_cast<uintptr_t>(address);
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low = 0, high = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &low, &high, perms) != 3) continue;
        if (wanted < low || wanted >= high) continue;
        protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                     (perms[2] == 'x' ? PROT_EXEC : 0);
        break;
    }
    std::fclose(maps);
    return protection;
}

bool writeSlot(void** slot, void* value) {
    int protection = protectionOf(slot);
    if (protection < 0) return false;
    auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(pageSize - 1));
    if (!(protection & PROT_WRITE) && mprotect(page, pageSize, protection | PROT_WRITE) != 0) return false;
    __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
    if (!(protection & PROT_WRITE)) mprotect(page, pageSize, protection);
    return true;
}

// Points an object's import slots for the shielded functions at their
// replacements: all of them in the interpreter library, the ones for every
// object elsewhere. Objects are bound at load (RTLD_NOW, or by the time
// Ruby calls through them), so a slot already holds its final target; the
// shield is never taken down, it passes every call through once stopped.
bool shieldImports(ElfW(Addr) base, const ElfW(Dyn)* dynamic, bool interpreter) {
#if VANTREL_HAS_IMPORT_SHIELD
    auto address = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Rela)* relocations[2] = {};
    size_t sizes[2] = {};
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
            case DT_STRTAB: strings = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
            case DT_JMPREL: relocations[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
            case DT_RELA: relocations[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
            default: break;
        }
    }
    if (symbols == nullptr || strings == nullptr) return false;
    bool found = false;
    for (int table = 0; table < 2; ++table) {
        if (relocations[table] == nullptr) continue;
        for (size_t i = 0; i < sizes[table] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = relocations[table][i];
            if (!arch::bindsImport(r)) continue;
            const char* name = strings + symbols[arch::relocationSymbol(r)].st_name;
            for (const Import& import : imports) {
                if (!(interpreter || import.everyObject) || std::strcmp(name, import.name) != 0) continue;
                auto** slot = reinterpret_cast<void**>(base + r.r_offset);
                if (*slot == import.replacement) continue;
                if (!writeSlot(slot, import.replacement)) return false;
                found = true;
            }
        }
    }
    return found;
#else
    (void)base;
    (void)dynamic;
    (void)interpreter;
    return false;
#endif
}

struct LoadedObject {
    ElfW(Addr) base;
    const ElfW(Dyn)* dynamic;
};

// The loaded objects with a dynamic section, in load order.
std::vector<LoadedObject> loadedObjects() {
    std::vector<LoadedObject> objects;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* into) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
                auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                static_cast<std::vector<LoadedObject>*>(into)->push_back({info->dlpi_addr, dynamic});
            }
            return 0;
        },
        &objects);
    return objects;
}

bool sameObject(const LoadedObject& a, const LoadedObject& b) { return a.base == b.base && a.dynamic == b.dynamic; }

// What Ruby loads (extensions, what they need, libraries that Fiddle
// opens) is shielded as it arrives.
void* shieldedDlopen(const char* file, int mode) {
    if (!shieldApplies()) return dlopen(file, mode);
    std::vector<LoadedObject> before = loadedObjects();
    void* handle = dlopen(file, mode);
    for (const LoadedObject& object : loadedObjects()) {
        bool known = false;
        for (const LoadedObject& old : before) known = known || sameObject(old, object);
        if (!known) shieldImports(object.base, object.dynamic, false);
    }
    return handle;
}

// The interpreter library, and the objects that came with it: those loaded
// after it.
bool shieldInterpreter(HINSTANCE library) {
    struct link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
    bool shieldedItself = false;
    bool after = false;
    for (const LoadedObject& object : loadedObjects()) {
        if (object.base == map->l_addr && object.dynamic == map->l_ld) {
            shieldedItself = shieldImports(object.base, object.dynamic, true);
            after = true;
        } else if (after) {
            shieldImports(object.base, object.dynamic, false);
        }
    }
    return shieldedItself;
}

}  // namespace

bool HostState::capture(HINSTANCE interpreter) {
    findKernelSigaction();
    for (int sig = 1; sig < kSignals; ++sig) {
        captured[sig] = kernelSigaction(sig, nullptr, &actions[sig]) == 0;
        shadows[sig] = Shadow();
        shadows[sig].owned = captured[sig] && actions[sig].sa_handler != SIG_DFL;
        shadows[sig].action = actions[sig];
    }
    if (sigaltstack(nullptr, &altstack) != 0 || pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0) return false;
    pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stackOwner = pthread_self();
    stackOwned = true;
    shieldProcess = getpid();
    starting = true;
    shieldUp.store(true, std::memory_order_release);
    // Without the shield the handlers are still given back after start, but
    // the host is exposed while the interpreter initialises.
    shieldActive = shieldInterpreter(interpreter);
    if (!shieldActive) shieldUp.store(false, std::memory_order_release);
    return true;
}

void HostState::restore(int sig) const {
    if (sig == SIGKILL || sig == SIGSTOP) return;
    kernelSigaction(sig, &actions[sig], nullptr);
}

namespace {
constexpr size_t kFaultStackSize = 1u << 20;  // room for the JVM's crash report too
}

void HostState::restoreHostOwned() {
    starting = false;
    // Behind the shield nothing of the host's was touched, and a handler the
    // host installed meanwhile must not be overwritten.
    if (!shieldActive) {
        struct sigaction rubys = {};
        if (kernelSigaction(SIGSEGV, nullptr, &rubys) == 0 && rubys.sa_handler != actions[SIGSEGV].sa_handler) {
            shadows[SIGSEGV].action = rubys;
            shadows[SIGSEGV].rubyAsked = true;
        }
        for (int sig = 1; sig < kSignals; ++sig)
            if (captured[sig] && actions[sig].sa_handler != SIG_DFL) restore(sig);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);

    const Shadow& fault = shadows[SIGSEGV];
    bool rubyHandles = fault.rubyAsked && ((fault.action.sa_flags & SA_SIGINFO) ||
                                           (fault.action.sa_handler != SIG_DFL && fault.action.sa_handler != SIG_IGN));
    if (!fault.owned || !rubyHandles || kernelSigaction(SIGSEGV, nullptr, &hostFault) != 0) {
        sigaltstack(&altstack, nullptr);
        return;
    }
    void* region = mmap(nullptr, kFaultStackSize + pageSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) {
        sigaltstack(&altstack, nullptr);
        return;
    }
    mprotect(region, pageSize, PROT_NONE);
    stack_t own = {};
    own.ss_sp = static_cast<char*>(region) + pageSize;
    own.ss_size = kFaultStackSize;
    if (sigaltstack(&own, nullptr) != 0) {
        munmap(region, kFaultStackSize + pageSize);
        sigaltstack(&altstack, nullptr);
        return;
    }
    faultStack = region;
    rubyOverflowHandler = reinterpret_cast<void*>(fault.action.sa_sigaction);
    struct sigaction dispatcher = {};
    dispatcher.sa_sigaction = &dispatchFault;
    dispatcher.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    dispatcher.sa_mask = hostFault.sa_mask;
    dispatching = kernelSigaction(SIGSEGV, &dispatcher, nullptr) == 0;
}

void HostState::restoreAll() {
    shieldUp.store(false, std::memory_order_release);
    starting = false;
    stackOwned = false;
    if (dispatching) {
        struct sigaction current = {};
        if (kernelSigaction(SIGSEGV, nullptr, &current) == 0 && current.sa_sigaction == &dispatchFault)
            kernelSigaction(SIGSEGV, &hostFault, nullptr);
        dispatching = false;
    }
    // What the interpreter installed goes back to what was there before;
    // what the host installed meanwhile stays.
    for (int sig = 1; sig < kSignals; ++sig) {
        const Shadow& shadow = shadows[sig];
        if (!captured[sig] || !shadow.rubySet) continue;
        struct sigaction current = {};
        if (kernelSigaction(sig, nullptr, &current) == 0 && handlerOf(current) == shadow.rubyHandler) restore(sig);
    }
    sigaltstack(&altstack, nullptr);
    if (faultStack != nullptr) {
        munmap(faultStack, kFaultStackSize + pageSize);
        faultStack = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void pinSelf() {
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&pinSelf), &self) == 0 || self.dli_fname == nullptr) return;
    if (void* handle = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

VANTREL_DEFINE_STACK_CALL;

bool RubyStack::allocate() {
#if VANTREL_HAS_RUBY_STACK
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* region = mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return false;
    if (mprotect(region, page, PROT_NONE) != 0) {
        munmap(region, kSize + page);
        return false;
    }
    base = region;
    rubyStackLow = static_cast<char*>(region) + page;
    rubyStackSize = kSize;
    top = rubyStackLow + kSize;
    return true;
#else
    return true;  // Ruby runs on the caller's own stack
#endif
}

void RubyStack::release() {
    if (base == nullptr) return;
    munmap(base, kSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    base = top = nullptr;
    rubyStackLow = nullptr;
    rubyStackSize = 0;
}

void RubyStack::call(void (*function)(void*), void* argument) const {
    sig_atomic_t outer = ownerInRuby;
    ownerInRuby = 1;
#if VANTREL_HAS_RUBY_STACK
    if (top != nullptr)
        vantrel_stack_call(top, function, argument);
    else
#endif
        function(argument);
    ownerInRuby = outer;
}

}  // namespace platform
