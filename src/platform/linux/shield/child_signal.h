// Ruby's SIGCHLD when it asks for its children to be reaped unseen (SIG_IGN,
// or SA_NOCLDWAIT: Ruby 3.3 and later pass trap('CHLD', 'IGNORE') on so).
// The kernel would then reap every child of the process, and Java's would
// lose their exit statuses. The kernel gets a handler of the library's
// instead, which reaps Ruby's own children as they end; Ruby reads back
// what it asked for, its waits end in ECHILD as the kernel's would, and
// the programs its children exec start with SIGCHLD ignored where Ruby
// asked for SIG_IGN.
#pragma once

#include <signal.h>

namespace platform {
namespace child_signal {

// A sigaction of Ruby's on SIGCHLD, which the host does not own.
int set(const struct sigaction* action, struct sigaction* previous);

// Ruby asked for its children to be reaped unseen.
bool ignored();

// In a child of Ruby's, just before it execs.
void passOnToProgram();

// A new life starts with the kernel's own meaning.
void reset();

}  // namespace child_signal
}  // namespace platform
