// The loader's calls made on behalf of a caller in another object. The
// loader takes the caller's search path ($ORIGIN, RPATH, RUNPATH), its
// namespace and its scope from the return address, which for a call that
// passes through this library is this library's: what depends on the
// caller is done here, by the loader's rules, and the loader is given what
// no longer depends on who asks.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <vector>

namespace platform {
namespace caller_loader {

// dlopen (callersSpace) or dlmopen into space, as the object whose code
// holds caller would have made it.
void* openAs(const void* caller, Lmid_t space, bool callersSpace, const char* file, int mode);

// dlsym (version null) or dlvsym as the object whose code holds caller
// would have made it, by the loader's scopes: in the default scope, the
// global objects of the caller's namespace, then the object whose load
// brought the caller in and what that needs; RTLD_NEXT, the first object
// after the caller in that object's search order that defines name.
void* lookUpAs(const void* caller, void* handle, const char* name, const char* version);

// The copy of libc, in a namespace other than the base one (dlmopen with
// LM_ID_NEWLM gives one), whose code holds address; null for any other.
struct link_map* otherNamespacesLibc(const void* address);

// The object whose code holds address; null outside every object. In
// glibc a handle is its object's link map, so it serves as one too.
struct link_map* objectAt(const void* address);

// The object behind handle and every object it needs, found by the names
// it needs them by: the loader knows each loaded object by them.
std::vector<struct link_map*> withDependencies(void* handle);

}  // namespace caller_loader
}  // namespace platform
