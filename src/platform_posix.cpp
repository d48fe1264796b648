#include "platform.h"
#include "platform_posix_arch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Per signal: whether the host owns it, what the interpreter believes is
// installed then, and what the interpreter installed for real otherwise.
struct Shadow {
    bool owned = false;
    struct sigaction action = {};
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
        if (action != nullptr) shadow.action = *action;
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

struct Import {
    const char* name;
    void* replacement;
    void* original;
};
Import imports[] = {
    {"sigaction", reinterpret_cast<void*>(&shieldedSigaction), reinterpret_cast<void*>(&sigaction)},
    {"signal", reinterpret_cast<void*>(&shieldedSignal), reinterpret_cast<void*>(&signal)},
    {"pthread_getattr_np", reinterpret_cast<void*>(&shieldedGetattr), reinterpret_cast<void*>(&pthread_getattr_np)},
};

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
#if VANTREL_HAS_IMPORT_SHIELD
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
            if (!arch::bindsImport(r)) continue;
            const char* name = strings + symbols[arch::relocationSymbol(r)].st_name;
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

void HostState::restoreHostOwned() const {
    // Behind the shield nothing of the host's was touched, and a handler the
    // host installed meanwhile must not be overwritten.
    if (!shieldActive) {
        for (int sig = 1; sig < kSignals; ++sig)
            if (captured[sig] && actions[sig].sa_handler != SIG_DFL) restore(sig);
    }
    sigaltstack(&altstack, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void HostState::restoreAll() const {
    if (library != nullptr) rebindImports(library, false);
    stackOwned = false;
    // What the interpreter installed goes back to what was there before;
    // what the host installed meanwhile stays.
    for (int sig = 1; sig < kSignals; ++sig) {
        const Shadow& shadow = shadows[sig];
        if (!captured[sig] || !shadow.rubySet) continue;
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && handlerOf(current) == shadow.rubyHandler) restore(sig);
    }
    sigaltstack(&altstack, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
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
#if VANTREL_HAS_RUBY_STACK
    if (top != nullptr) {
        vantrel_stack_call(top, function, argument);
        return;
    }
#endif
    function(argument);
}

}  // namespace platform
