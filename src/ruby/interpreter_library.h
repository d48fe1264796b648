// Which interpreter library to open, which series it is, and whether the
// process initialised an interpreter before.
#pragma once

#include <string>

#include "platform/platform.h"
#include "ruby/ruby_series.h"

namespace interpreter_library {

// An opened interpreter library, its series and its file name as opened.
struct Opened {
    platform::Library library;
    const ruby_series::Series* series = nullptr;
    std::string file;
};

// The library that named names (a path, or a file name for the platform's
// search), or where it is null the newest installed series that this build
// reads. Its library is empty where none opens as a series this build
// reads, with why.
Opened open(const char* named, std::string& why);

// Ruby can be initialised once per process. Whoever did it (this library,
// another copy of it loaded by another class loader, another component),
// the interpreter is there while its library is mapped: its Object class
// is set from its first initialisation on. Any series counts: two
// interpreters in one process would share the process's state. The file
// of this copy's earlier life counts whatever its name (a library with a
// soname of its own, opened by path). The file found, or empty.
std::string initialisedBefore(const std::string& earlier, const char* named);

}  // namespace interpreter_library
