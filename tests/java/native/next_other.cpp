// Loaded after the caller, by Ruby code, with names that the caller's own
// search order finds elsewhere or not at all: no lookup of the caller's
// may find them here.
#include <sys/types.h>

extern "C" {
__attribute__((visibility("default"))) int vantrel_next_value() { return 2; }
__attribute__((visibility("default"))) pid_t getpid() { return -7; }
__attribute__((visibility("default"))) int vantrel_next_only_other() { return 3; }
}
