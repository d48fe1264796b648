#include "platform/linux/shield/shield.h"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace shield {
namespace {

std::atomic<bool> shieldUp{false};
pid_t shieldProcess = 0;
std::atomic<bool> rubyStarting{false};

}  // namespace

void raise() {
    shieldProcess = getpid();
    rubyStarting = true;
    shieldUp.store(true, std::memory_order_release);
}

void started() { rubyStarting = false; }

void lower() {
    shieldUp.store(false, std::memory_order_release);
    rubyStarting = false;
}

bool up() { return shieldUp.load(std::memory_order_acquire); }

bool applies() { return up() && getpid() == shieldProcess; }

bool starting() { return rubyStarting; }

pid_t process() { return shieldProcess; }

}  // namespace shield
}  // namespace platform
