#include "platform/linux/shield/import_rebinding.h"

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/linux/arch.h"
#include "platform/linux/shield/caller_loader.h"
#include "platform/linux/stack/fault_stack.h"
#include "platform/linux/shield/process_shield.h"
#include "platform/linux/stack/ruby_thread.h"
#include "platform/linux/stack/ruby_timer.h"
#include "platform/linux/shield/shield.h"
#include "platform/linux/shield/signal_shield.h"

// libc's other names for what signal() and sigaction() do, which not every
// header declares.
extern "C" {
sighandler_t bsd_signal(int, sighandler_t);
sighandler_t __sysv_signal(int, sighandler_t);
int __sigaction(int, const struct sigaction*, struct sigaction*);
}

namespace platform {
namespace import_rebinding {
namespace {

void* shieldedDlopen(const char* file, int mode);
void* shieldedDlmopen(Lmid_t space, const char* file, int mode);
void* shieldedDlsym(void* handle, const char* name);
void* shieldedDlvsym(void* handle, const char* name, const char* version);
void noContinuations();

// Which imports are rebound: the signal calls, and the loader calls through
// which Ruby gets more code, in every object of the interpreter's; the rest
// in the interpreter library alone.
struct Import {
    const char* name;
    void* replacement;
    void* original;
    bool everyObject;
    // libc's own definition, where an interposer (libjsig) gives the name
    // another one in the default scope; found at start.
    void* libcs = nullptr;
};

template <class Function>
void* address(Function* function) {
    return reinterpret_cast<void*>(function);
}

// Old entry points among them: extensions still call them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Import imports[] = {
    {"sigaction", address(&signal_shield::shieldedSigaction), address(&sigaction), true},
    {"__sigaction", address(&signal_shield::shieldedSigaction), address(&__sigaction), true},
    {"signal", address(&signal_shield::shieldedSignal), address(&signal), true},
    {"bsd_signal", address(&signal_shield::shieldedSignal), address(&bsd_signal), true},
    {"ssignal", address(&signal_shield::shieldedSignal), address(&ssignal), true},
    {"sysv_signal", address(&signal_shield::shieldedSysvSignal), address(&sysv_signal), true},
    {"__sysv_signal", address(&signal_shield::shieldedSysvSignal), address(&__sysv_signal), true},
    {"sigset", address(&signal_shield::shieldedSigset), address(&sigset), true},
    {"sigignore", address(&signal_shield::shieldedSigignore), address(&sigignore), true},
    {"siginterrupt", address(&signal_shield::shieldedSiginterrupt), address(&siginterrupt), true},
    {"sigvec", address(&signal_shield::shieldedSigvec), nullptr, true},
    {"__libc_sigaction", address(&signal_shield::shieldedSigaction), nullptr, true},
    {"syscall", address(&signal_shield::shieldedSyscall), address(&syscall), true},
    {"system", address(&process_shield::shieldedSystem), address(&system), true},
    {"__libc_system", address(&process_shield::shieldedSystem), nullptr, true},
    {"dlopen", address(&shieldedDlopen), address(&dlopen), true},
    {"dlmopen", address(&shieldedDlmopen), address(&dlmopen), true},
    {"dlsym", address(&shieldedDlsym), address(&dlsym), true},
    {"dlvsym", address(&shieldedDlvsym), address(&dlvsym), true},
    {"sigaltstack", address(&fault_stack::shieldedSigaltstack), address(&sigaltstack), true},
    {"ruby_Init_Continuation_body", address(&noContinuations), nullptr, true},
    {"pthread_getattr_np", address(&ruby_thread::shieldedGetattr), address(&pthread_getattr_np), false},
    {"pthread_create", address(&process_shield::shieldedPthreadCreate), address(&pthread_create), false},
    {"getrlimit", address(&ruby_thread::shieldedGetrlimit), address(&getrlimit), false},
    {"ruby_init_setproctitle", address(&process_shield::shieldedInitSetproctitle), nullptr, false},
    {"fork", address(&process_shield::shieldedFork), address(&fork), false},
    {"execve", address(&process_shield::shieldedExecve), address(&execve), false},
    {"execv", address(&process_shield::shieldedExecv), address(&execv), false},
    {"execl", address(&process_shield::shieldedExecl), address(&execl), false},
    {"execle", address(&process_shield::shieldedExecle), address(&execle), false},
    {"waitpid", address(&process_shield::shieldedWaitpid), address(&waitpid), false},
    {"timer_create", address(&ruby_timer::shieldedTimerCreate), address(&timer_create), false},
    {"timer_settime", address(&ruby_timer::shieldedTimerSettime), address(&timer_settime), false},
    {"timer_delete", address(&ruby_timer::shieldedTimerDelete), address(&timer_delete), false},
};
#pragma GCC diagnostic pop

// libc's names that have no default version for dlsym, only the one that
// old binaries link against, which dlvsym finds.
const char* compatibilityVersion(const char* name) {
#if defined(__x86_64__)
    if (std::strcmp(name, "sigvec") == 0) return "GLIBC_2.2.5";
#endif
    (void)name;
    return nullptr;
}

// libc's definition of name, in the libc that handle names.
void* definitionIn(void* libc, const char* name) {
    const char* version = compatibilityVersion(name);
    return version != nullptr ? dlvsym(libc, name, version) : dlsym(libc, name);
}

// What code found by name may get, found where libc has it: libc's own
// names behind sigaction and system(), which no program links against but
// dlsym finds all the same; what it keeps for old binaries only; and
// libc's own definitions of all of them, which a handle of libc's gives
// where an interposer took the name in the default scope.
void findLibcEntries() {
    for (Import& import : imports)
        for (const char* hidden : {"__libc_sigaction", "__libc_system", "sigvec"})
            if (std::strcmp(import.name, hidden) == 0) import.original = definitionIn(RTLD_DEFAULT, hidden);
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc == nullptr) return;
    for (Import& import : imports)
        if (import.everyObject) import.libcs = definitionIn(libc, import.name);
    dlclose(libc);
}

// Continuations stay off: a continuation resumed in a later call from Java
// returns into native frames that are gone. Whatever file Ruby code loads
// as the extension, by whatever path, or whatever way it reaches the
// interpreter's entry point behind it, this is what runs: callcc stays
// the one that raises.
void noContinuations() {}
constexpr const char* kContinuationEntries[] = {"Init_continuation", "ruby_Init_Continuation_body"};

// Code found by name reaches the shield too (Fiddle calling libc's signal),
// also in a copy of libc that a new namespace holds, which sets the same
// process's dispositions with system calls of its own.
void* redirect(const char* name, void* found) {
    if (found == nullptr || !shield::applies()) return found;
    for (const Import& import : imports)
        if (import.everyObject && (found == import.original || (import.libcs != nullptr && found == import.libcs)))
            return import.replacement;
    if (struct link_map* copy = caller_loader::otherNamespacesLibc(found)) {
        // What was found was found: the names that libc lacks leave nothing for dlerror.
        for (const Import& import : imports)
            if (import.everyObject && definitionIn(copy, import.name) == found) {
                dlerror();
                return import.replacement;
            }
        dlerror();
    }
    for (const char* entry : kContinuationEntries)
        if (std::strcmp(name, entry) == 0) return address(&noContinuations);
    return found;
}

// Called through import slots: the return address is the caller's.
void* shieldedDlsym(void* handle, const char* name) {
    return redirect(name, caller_loader::lookUpAs(__builtin_return_address(0), handle, name, nullptr));
}

void* shieldedDlvsym(void* handle, const char* name, const char* version) {
    return redirect(name, caller_loader::lookUpAs(__builtin_return_address(0), handle, name, version));
}

// Protection of the mapping that holds address, from /proc/self/maps: the
// kernel offers no call that reads it.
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

// Import slots of an object linked with RELRO are read-only once it is
// loaded, so the page is made writable for the one store and then given
// its protection back. Other threads may be calling through the slot
// meanwhile: the page stays readable throughout, nobody else writes a
// read-only page, and the slot changes in one aligned word store, so a
// caller jumps either to the original or to the replacement, both of which
// do the call.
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
    // glibc relocates the dynamic section's addresses in place to absolute
    // ones for most objects, but leaves offsets from the load base where
    // the section is read-only (the vDSO's, some architectures'): a value
    // below the base is such an offset. Relocation offsets are always from
    // the base.
    auto absolute = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const arch::Relocation* relocations[2] = {};  // the PLT's, then the rest
    size_t sizes[2] = {};
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(d->d_un.d_ptr)); break;
            case DT_STRTAB: strings = reinterpret_cast<const char*>(absolute(d->d_un.d_ptr)); break;
            case DT_JMPREL: relocations[0] = reinterpret_cast<const arch::Relocation*>(absolute(d->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
            case DT_RELA: relocations[1] = reinterpret_cast<const arch::Relocation*>(absolute(d->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
            default: break;
        }
    }
    if (symbols == nullptr || strings == nullptr) return false;
    bool found = false;
    for (int table = 0; table < 2; ++table) {
        if (relocations[table] == nullptr) continue;
        for (size_t i = 0; i < sizes[table] / sizeof(arch::Relocation); ++i) {
            const arch::Relocation& r = relocations[table][i];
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

// What Ruby's code loads (extensions, what they need, libraries that
// Fiddle opens) is shielded as it arrives: the objects of that handle that
// were not there before. Another thread may load its own meanwhile; those
// stay as they are. A library's constructors run inside dlopen, before the
// shield sees the library: what they changed is taken back afterwards.
void* openShielded(const void* caller, Lmid_t space, bool callersSpace, const char* file, int mode) {
    if (!shield::applies()) return caller_loader::openAs(caller, space, callersSpace, file, mode);
    std::vector<LoadedObject> before = loadedObjects();
    std::unique_ptr<signal_shield::Dispositions> dispositions(new (std::nothrow) signal_shield::Dispositions);
    if (dispositions != nullptr) dispositions->read();
    void* handle = caller_loader::openAs(caller, space, callersSpace, file, mode);
    if (dispositions != nullptr) dispositions->takeBackChanges();
    if (handle == nullptr) return nullptr;
    for (struct link_map* object : caller_loader::withDependencies(handle)) {
        if (object->l_ld == nullptr) continue;
        bool known = false;
        for (const LoadedObject& old : before) known = known || sameObject(old, {object->l_addr, object->l_ld});
        if (!known) shieldImports(object->l_addr, object->l_ld, false);
    }
    return handle;
}

// Called through import slots: the return address is the caller's.
void* shieldedDlopen(const char* file, int mode) {
    return openShielded(__builtin_return_address(0), LM_ID_BASE, true, file, mode);
}

void* shieldedDlmopen(Lmid_t space, const char* file, int mode) {
    return openShielded(__builtin_return_address(0), space, false, file, mode);
}

}  // namespace

bool shieldInterpreter(HINSTANCE library) {
    findLibcEntries();
    struct link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
    // What came with the interpreter: what it needs, loaded after it and
    // after this library. Where another component mapped the interpreter
    // before, the JVM's libraries that came after it (and this one) are
    // not Ruby's: rebound, their calls would pass the shield, and this
    // library's own would come back to itself.
    std::vector<struct link_map*> needed = caller_loader::withDependencies(library);
    const struct link_map* self = caller_loader::objectAt(reinterpret_cast<const void*>(&shieldInterpreter));
    bool shieldedItself = false;
    bool afterSelf = false;
    bool afterInterpreter = false;
    for (const LoadedObject& object : loadedObjects()) {
        if (object.base == map->l_addr && object.dynamic == map->l_ld) {
            shieldedItself = shieldImports(object.base, object.dynamic, true);
            afterInterpreter = true;
        } else if (afterSelf && afterInterpreter) {
            for (const struct link_map* dependency : needed)
                if (sameObject(object, {dependency->l_addr, dependency->l_ld}))
                    shieldImports(object.base, object.dynamic, false);
        }
        if (self != nullptr && object.base == self->l_addr && object.dynamic == self->l_ld) afterSelf = true;
    }
    return shieldedItself;
}

}  // namespace import_rebinding
}  // namespace platform
