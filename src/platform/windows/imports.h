// A module's import table, where the library points some of the
// interpreter's (and its extensions') calls into the C runtime at its own.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {

struct Route {
    void* from;
    void* to;
};

// Points every import of module that is one of the routes' from at its to.
void reroute(HMODULE module, const Route* routes, size_t count);

// The C runtime's own function of that name, as the interpreter imports it.
void* runtimeFunction(const char* name);

}  // namespace platform
