#include "platform/linux/shield/caller_loader.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace platform {
namespace caller_loader {
namespace {

// The dynamic section's string table. As in the import rebinding: a value
// below the base is an offset from it.
const char* stringsOf(const struct link_map* object) {
    if (object->l_ld == nullptr) return nullptr;
    for (const ElfW(Dyn)* d = object->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB)
            return reinterpret_cast<const char*>(d->d_un.d_ptr < object->l_addr ? object->l_addr + d->d_un.d_ptr
                                                                                 : d->d_un.d_ptr);
    return nullptr;
}

const char* sonameOf(const struct link_map* object) {
    const char* strings = stringsOf(object);
    if (strings == nullptr) return nullptr;
    for (const ElfW(Dyn)* d = object->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_SONAME) return strings + d->d_un.d_val;
    return nullptr;
}

Lmid_t namespaceOf(void* handle) {
    Lmid_t space = LM_ID_BASE;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LMID, &space) != 0) return LM_ID_BASE;
    return space;
}

void* openIn(Lmid_t space, const char* file, int mode) {
    return space == LM_ID_BASE ? dlopen(file, mode) : dlmopen(space, file, mode);
}

// The folders the loader searches for a library that object opens by name,
// in its order, up to the system's own: its RPATH and that of the objects
// that loaded it, LD_LIBRARY_PATH, its RUNPATH.
std::vector<std::string> searchPath(void* object) {
    std::vector<std::string> folders;
    Dl_serinfo size = {};
    if (object == nullptr || dlinfo(object, RTLD_DI_SERINFOSIZE, &size) != 0) return folders;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size.dls_size]);
    if (buffer == nullptr) return folders;
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(object, RTLD_DI_SERINFO, info) != 0) return folders;
    for (unsigned i = 0; i < info->dls_cnt; ++i)
        if (!(info->dls_serpath[i].dls_flags & LA_SER_DEFAULT)) folders.emplace_back(info->dls_serpath[i].dls_name);
    return folders;
}

// An ELF object for this process's class and machine: the loader passes
// over any other it finds on its path.
bool fitsThisProcess(const std::string& path) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    ElfW(Ehdr) header = {};
    bool read = ::read(file, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
    close(file);
#if defined(__x86_64__)
    constexpr ElfW(Half) kMachine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr ElfW(Half) kMachine = EM_AARCH64;
#else
    constexpr ElfW(Half) kMachine = EM_NONE;
#endif
    return read && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
           header.e_machine == kMachine;
}

}  // namespace

struct link_map* objectAt(const void* address) {
    Dl_info info = {};
    struct link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
    return map;
}

void* openAs(const void* caller, Lmid_t space, bool callersSpace, const char* file, int mode) {
    struct link_map* from = objectAt(caller);
    if (callersSpace) space = namespaceOf(from);
    if (file == nullptr || from == nullptr) return openIn(space, file, mode);
    std::string expanded;
    for (const char* origin : {"${ORIGIN}", "$ORIGIN"}) {
        if (std::strstr(file, origin) == nullptr) continue;
        char folder[PATH_MAX] = {};
        if (dlinfo(from, RTLD_DI_ORIGIN, folder) != 0) return openIn(space, file, mode);
        expanded = file;
        for (size_t at; (at = expanded.find(origin)) != std::string::npos;)
            expanded.replace(at, std::strlen(origin), folder);
        file = expanded.c_str();
    }
    if (std::strchr(file, '/') != nullptr || space == LM_ID_NEWLM) return openIn(space, file, mode);
    // A library already loaded under that name is the one, whoever asks.
    if (void* loaded = openIn(space, file, RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(loaded);
        return openIn(space, file, mode);
    }
    std::vector<std::string> theirs = searchPath(from);
    if (theirs != searchPath(objectAt(reinterpret_cast<const void*>(&objectAt)))) {
        for (const std::string& folder : theirs) {
            std::string path = folder + "/" + file;
            if (fitsThisProcess(path)) return openIn(space, path.c_str(), mode);
        }
    }
    // The loader's cache and the system's folders, the same for every caller.
    return openIn(space, file, mode);
}

namespace {

// The object that the loader takes the caller's scope from: the one whose
// load brought object in (the program, or what dlopen opened), which is the
// first in the namespace's load order whose dependencies hold it.
struct link_map* loaderOf(struct link_map* object) {
    struct link_map* first = object;
    while (first->l_prev != nullptr) first = first->l_prev;
    for (struct link_map* candidate = first; candidate != object; candidate = candidate->l_next) {
        std::vector<struct link_map*> loaded = withDependencies(candidate);
        if (std::find(loaded.begin(), loaded.end(), object) != loaded.end()) return candidate;
    }
    return object;
}

bool definedIn(const void* found, const struct link_map* object) { return objectAt(found) == object; }

}  // namespace

void* lookUpAs(const void* caller, void* handle, const char* name, const char* version) {
    auto find = [name, version](void* where) { return version != nullptr ? dlvsym(where, name, version) : dlsym(where, name); };
    if (handle != RTLD_DEFAULT && handle != RTLD_NEXT) return find(handle);
    struct link_map* from = objectAt(caller);
    if (from == nullptr) return find(handle);
    if (handle == RTLD_DEFAULT) {
        // A handle of the namespace's first object searches its global scope.
        struct link_map* first = from;
        while (first->l_prev != nullptr) first = first->l_prev;
        void* found = find(first);
        return found != nullptr ? found : find(loaderOf(from));
    }
    std::vector<struct link_map*> order = withDependencies(loaderOf(from));
    auto at = std::find(order.begin(), order.end(), from);
    for (auto next = at == order.end() ? at : at + 1; next != order.end(); ++next) {
        void* found = find(*next);
        if (found != nullptr && definedIn(found, *next)) return found;
    }
    return nullptr;
}

struct link_map* otherNamespacesLibc(const void* address) {
    struct link_map* object = objectAt(address);
    if (object == nullptr || namespaceOf(object) == LM_ID_BASE) return nullptr;
    const char* soname = sonameOf(object);
    return soname != nullptr && std::strcmp(soname, "libc.so.6") == 0 ? object : nullptr;
}

std::vector<struct link_map*> withDependencies(void* handle) {
    std::vector<struct link_map*> objects;
    struct link_map* first = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &first) != 0 || first == nullptr) return objects;
    Lmid_t space = namespaceOf(handle);
    objects.push_back(first);
    for (size_t next = 0; next < objects.size(); ++next) {
        struct link_map* object = objects[next];
        const char* strings = stringsOf(object);
        if (strings == nullptr) continue;
        for (const ElfW(Dyn)* d = object->l_ld; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag != DT_NEEDED) continue;
            void* needed = openIn(space, strings + d->d_un.d_val, RTLD_LAZY | RTLD_NOLOAD);
            struct link_map* map = nullptr;
            if (needed != nullptr && dlinfo(needed, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                std::find(objects.begin(), objects.end(), map) == objects.end())
                objects.push_back(map);
            if (needed != nullptr) dlclose(needed);
        }
    }
    return objects;
}

}  // namespace caller_loader
}  // namespace platform
