// When the replacements that the import rebinding puts into the
// interpreter's objects act: from start to stop, in this process only. A
// child that Ruby forks (or vforks, sharing this memory) gets the real
// calls and writes nothing of the shield's. Read from signal handlers and
// from vforked children: plain atomics, no locks.
#pragma once

#include <sys/types.h>

namespace platform {
namespace shield {

// Up for this process; starting marks Ruby's own start-up, during which
// what it installs, nobody asked it for.
void raise();
// Ruby's start-up is over.
void started();
void lower();

// Up, in whichever process asks (a vforked child shares the flag).
bool up();
// Up, and this is the process that put it up.
bool applies();
// Ruby is starting.
bool starting();
// The process that put it up.
pid_t process();

}  // namespace shield
}  // namespace platform
