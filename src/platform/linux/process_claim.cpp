// The claim is a word in this process's memory that every copy of the
// library shares: a GNU unique symbol, which the loader binds to one
// definition for the whole process whichever copy asks, also when each is
// loaded with RTLD_LOCAL by a class loader of its own. Nothing outside the
// process can see it, bind it or fake it, as it could a name in a global
// namespace (an abstract socket, a file); a compare-and-swap on it decides
// between copies that start at the same moment. A child that a fork made
// has a copy of the word with the interpreter's memory it describes.
#include <atomic>

#include "platform/platform.h"

namespace platform {
namespace process_claim {

// The copy that holds the claim (its ProcessClaim), or null. Exported and
// unique by design: the loader gives every copy this one, and keeps the
// library that defines it mapped. Constant-initialised, so no copy runs
// code to set it up.
__attribute__((visibility("default"))) inline std::atomic<const void*> holder{nullptr};

}  // namespace process_claim

bool ProcessClaim::take() {
    if (held) return true;
    const void* none = nullptr;
    held = process_claim::holder.compare_exchange_strong(none, this);
    return held;
}

void ProcessClaim::give() {
    if (!held || kept) return;
    const void* self = this;
    process_claim::holder.compare_exchange_strong(self, nullptr);
    held = false;
}

}  // namespace platform
