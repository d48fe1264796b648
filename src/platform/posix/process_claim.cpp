// The claim is an abstract socket name unique to this process: its id
// within its pid namespace, and that namespace (containers that share a
// network namespace may each have a process 1). Binding it is atomic,
// needs no file and no environment, and the kernel frees it when the
// process ends, however it ends. A child that a fork made is another
// process: its copy of the socket is closed.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

namespace platform {
namespace {

int claimed = -1;

void closeInChild() {
    if (claimed >= 0) close(claimed);
    claimed = -1;
}

}  // namespace

bool ProcessClaim::take() {
    if (held >= 0) return true;
    struct stat space = {};
    if (stat("/proc/self/ns/pid", &space) != 0) space.st_ino = 0;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "sample.vantrel/ruby/%lu/%ld",
                               static_cast<unsigned long>(space.st_ino), static_cast<long>(getpid()));
    int claim = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim < 0) return false;
    auto size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
    if (bind(claim, reinterpret_cast<const struct sockaddr*>(&address), size) != 0) {
        close(claim);
        return false;
    }
    static bool forkHandled = pthread_atfork(nullptr, nullptr, &closeInChild) == 0;
    (void)forkHandled;
    held = claimed = claim;
    return true;
}

void ProcessClaim::give() {
    if (held < 0) return;
    close(held);
    held = claimed = -1;
}

}  // namespace platform
