// What Ruby does to the process, kept to Ruby's share of it: the threads it
// makes (each with an alternate stack for the fault dispatcher), the
// children it starts, its
// waits (only for its own children, never reaping the JVM's), and its
// process title (which would take over environ and rename the JVM), and
// the commands it runs through libc's system().
#pragma once

#include <pthread.h>
#include <sys/types.h>

namespace platform {
namespace process_shield {

// The replacements for the interpreter's imports.
int shieldedPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                          void* argument);
pid_t shieldedFork();
int shieldedExecve(const char* path, char* const argv[], char* const envp[]);
int shieldedExecv(const char* path, char* const argv[]);
int shieldedExecl(const char* path, const char* arg, ...);
int shieldedExecle(const char* path, const char* arg, ...);
pid_t shieldedWaitpid(pid_t pid, int* status, int options);
void shieldedInitSetproctitle(int argc, char** argv);
// libc's system() ignores SIGINT and SIGQUIT in the whole process while its
// child runs; this one runs the command the same way and leaves them alone.
int shieldedSystem(const char* command);

// Reaps the children of Ruby's that have ended, unseen; async-signal-safe.
void reapEnded();

}  // namespace process_shield
}  // namespace platform
