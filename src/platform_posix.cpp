#include "platform.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {
namespace {

// Per signal: whether the host owns it, what the interpreter believes is
// installed then (and whether it asked for it), and what the interpreter
// installed for real otherwise.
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
    if (sigaction(sig, nullptr, &current) != 0) return false;
    if (handlerOf(current) == SIG_DFL || (shadow.rubySet && handlerOf(current) == shadow.rubyHandler)) return false;
    shadow.owned = true;
    shadow.action = current;
    return true;
}

bool shielded(int sig) { return sig > 0 && sig < NSIG && sig != SIGKILL && sig != SIGSTOP; }

int shieldedSigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    if (!shielded(sig)) return sigaction(sig, action, previous);
    Shadow& shadow = shadows[sig];
    if (hostOwns(sig)) {
        if (previous != nullptr) *previous = shadow.action;
        if (action != nullptr) {
            shadow.action = *action;
            shadow.rubyAsked = true;
        }
        return 0;
    }
    int result = sigaction(sig, action, previous);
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

// The threads that the interpreter made, for the fault dispatcher, which
// can't take a lock; a free slot holds 0, never a thread's id.
constexpr int kRubyThreads = 1024;
std::atomic<pthread_t> rubyThreads[kRubyThreads];
std::atomic<int> rubyThreadSlots{0};  // slots ever used, from the first

class RubyThreadRecord {
public:
    RubyThreadRecord() {
        pthread_t self = pthread_self();
        for (int i = 0; i < kRubyThreads && slot == nullptr; ++i) {
            pthread_t free = 0;
            if (!rubyThreads[i].compare_exchange_strong(free, self)) continue;
            slot = &rubyThreads[i];
            int used = rubyThreadSlots.load();
            while (used < i + 1 && !rubyThreadSlots.compare_exchange_weak(used, i + 1)) {
            }
        }
    }
    // Also when the thread exits or is cancelled: its id may be reused.
    ~RubyThreadRecord() {
        if (slot != nullptr) slot->store(0);
    }
    RubyThreadRecord(const RubyThreadRecord&) = delete;
    RubyThreadRecord& operator=(const RubyThreadRecord&) = delete;

private:
    std::atomic<pthread_t>* slot = nullptr;
};

bool isRubyThread(pthread_t self) {
    int used = rubyThreadSlots.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (pthread_equal(rubyThreads[i].load(std::memory_order_relaxed), self)) return true;
    return false;
}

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
    auto* start = new (std::nothrow) RubyThreadStart{routine, argument};
    if (start == nullptr) return EAGAIN;
    int result = pthread_create(thread, attributes, &runRubyThread, start);
    if (result != 0) delete start;
    return result;
}

struct Import {
    const char* name;
    void* replacement;
    void* original;
};
Import imports[] = {
    {"sigaction", reinterpret_cast<void*>(&shieldedSigaction), reinterpret_cast<void*>(&sigaction)},
    {"signal", reinterpret_cast<void*>(&shieldedSignal), reinterpret_cast<void*>(&signal)},
    {"pthread_getattr_np", reinterpret_cast<void*>(&shieldedGetattr), reinterpret_cast<void*>(&pthread_getattr_np)},
    {"pthread_create", reinterpret_cast<void*>(&shieldedPthreadCreate), reinterpret_cast<void*>(&pthread_create)},
};

// Set while the interpreter's thread is inside Ruby; only that thread
// writes it, and the dispatcher reads it on that thread.
volatile sig_atomic_t ownerInRuby = 0;

// The host's SIGSEGV action that the dispatcher stands in front of.
struct sigaction hostFault = {};
bool dispatching = false;
size_t pageSize = 4096;

void invoke(const struct sigaction& action, int sig, siginfo_t* info, void* context) {
    if (action.sa_flags & SA_SIGINFO) {
        action.sa_sigaction(sig, info, context);
    } else if (action.sa_handler == SIG_DFL) {
        // The fault happens again on return, and ends the process as it would have.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(sig, &fallback, nullptr);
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
void dispatchFault(int sig, siginfo_t* info, void* context) {
    pthread_t self = pthread_self();
    bool inRuby = (ownerInRuby && stackOwned && pthread_equal(self, stackOwner)) || isRubyThread(self);
    if (inRuby && info != nullptr && context != nullptr &&
        stackOverflowShape(info, static_cast<const ucontext_t*>(context))) {
        invoke(shadows[sig].action, sig, info, context);
        return;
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

// Points the library's own import slots for the shielded functions at
// replacement (or back at the originals). The library is bound at load
// (RTLD_NOW), so the slots already hold their final targets.
bool rebindImports(HINSTANCE library, bool shield) {
#if defined(__x86_64__)
    struct link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
    const ElfW(Addr) base = map->l_addr;
    auto address = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Rela)* relocations[2] = {};
    size_t sizes[2] = {};
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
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
            auto type = ELF64_R_TYPE(r.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const char* name = strings + symbols[ELF64_R_SYM(r.r_info)].st_name;
            for (const Import& import : imports) {
                if (std::strcmp(name, import.name) != 0) continue;
                auto** slot = reinterpret_cast<void**>(base + r.r_offset);
                if (!writeSlot(slot, shield ? import.replacement : import.original)) return false;
                found = true;
            }
        }
    }
    return found;
#else
    (void)library;
    (void)shield;
    return false;
#endif
}

}  // namespace

bool HostState::capture(HINSTANCE interpreter) {
    for (int sig = 1; sig < kSignals; ++sig) {
        captured[sig] = sigaction(sig, nullptr, &actions[sig]) == 0;
        shadows[sig] = Shadow();
        shadows[sig].owned = captured[sig] && actions[sig].sa_handler != SIG_DFL;
        shadows[sig].action = actions[sig];
    }
    if (sigaltstack(nullptr, &altstack) != 0 || pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0) return false;
    pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    library = interpreter;
    stackOwner = pthread_self();
    stackOwned = true;
    // Without the shield the handlers are still given back after start, but
    // the host is exposed while the interpreter initialises.
    shieldActive = rebindImports(library, true);
    return true;
}

void HostState::restore(int sig) const {
    if (sig == SIGKILL || sig == SIGSTOP) return;
    sigaction(sig, &actions[sig], nullptr);
}

namespace {
constexpr size_t kFaultStackSize = 1u << 20;  // room for the JVM's crash report too
}

void HostState::restoreHostOwned() {
    // Behind the shield nothing of the host's was touched, and a handler the
    // host installed meanwhile must not be overwritten.
    if (!shieldActive) {
        struct sigaction rubys = {};
        if (sigaction(SIGSEGV, nullptr, &rubys) == 0 && rubys.sa_handler != actions[SIGSEGV].sa_handler) {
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
    if (!fault.owned || !rubyHandles || sigaction(SIGSEGV, nullptr, &hostFault) != 0) {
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
    struct sigaction dispatcher = {};
    dispatcher.sa_sigaction = &dispatchFault;
    dispatcher.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    dispatcher.sa_mask = hostFault.sa_mask;
    dispatching = sigaction(SIGSEGV, &dispatcher, nullptr) == 0;
}

void HostState::restoreAll() {
    if (library != nullptr) rebindImports(library, false);
    stackOwned = false;
    if (dispatching) {
        struct sigaction current = {};
        if (sigaction(SIGSEGV, nullptr, &current) == 0 && current.sa_sigaction == &dispatchFault)
            sigaction(SIGSEGV, &hostFault, nullptr);
        dispatching = false;
    }
    // What the interpreter installed goes back to what was there before;
    // what the host installed meanwhile stays.
    for (int sig = 1; sig < kSignals; ++sig) {
        const Shadow& shadow = shadows[sig];
        if (!captured[sig] || !shadow.rubySet) continue;
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && handlerOf(current) == shadow.rubyHandler) restore(sig);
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

// Calls function(argument) with the stack pointer at top, and comes back
// to the caller's stack when it returns. The frame pointer keeps the way
// back, so debuggers and unwinders can walk from one stack to the other.
extern "C" void vantrel_stack_call(void* top, void (*function)(void*), void* argument);
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl vantrel_stack_call\n"
    ".hidden vantrel_stack_call\n"
    ".type vantrel_stack_call, @function\n"
    "vantrel_stack_call:\n"
    ".cfi_startproc\n"
    "    pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "    movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "    movq %rdi, %rsp\n"
    "    movq %rdx, %rdi\n"
    "    callq *%rsi\n"
    "    movq %rbp, %rsp\n"
    "    popq %rbp\n"
    ".cfi_def_cfa %rsp, 8\n"
    "    retq\n"
    ".cfi_endproc\n"
    ".size vantrel_stack_call, .-vantrel_stack_call\n");
#endif

bool RubyStack::allocate() {
#if defined(__x86_64__)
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
#if defined(__x86_64__)
    if (top != nullptr)
        vantrel_stack_call(top, function, argument);
    else
#endif
        function(argument);
    ownerInRuby = outer;
}

}  // namespace platform
