#include "platform/linux/stack/fault_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/shield/shield.h"

namespace platform {
namespace fault_stack {
namespace {

constexpr size_t kSize = 1u << 20;
constexpr std::uint64_t kMark = 0x76616e7472656c21ULL;

// In the lowest bytes of the stack, which a handler reaches only when the
// guard page is next.
struct Tag {
    std::uint64_t mark;
    pthread_t thread;
    bool rubyThread;
};

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The calling thread's alternate stack's tag when it is one of the library's.
const Tag* own() {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) || current.ss_size != kSize)
        return nullptr;
    auto* tag = static_cast<const Tag*>(current.ss_sp);
    if (tag->mark != kMark || !pthread_equal(tag->thread, pthread_self())) return nullptr;
    return tag;
}

}  // namespace

size_t regionSize() { return kSize + page(); }

bool prepare(void* region) { return mprotect(region, page(), PROT_NONE) == 0; }

void* map() {
    void* region = mmap(nullptr, regionSize(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    if (!prepare(region)) {
        munmap(region, regionSize());
        return nullptr;
    }
    return region;
}

void unmap(void* region) { munmap(region, regionSize()); }

bool install(void* region, bool rubyThread) {
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(region) + page();
    stack.ss_size = kSize;
    *static_cast<Tag*>(stack.ss_sp) = {kMark, pthread_self(), rubyThread};
    return sigaltstack(&stack, nullptr) == 0;
}

bool onRubyThread() {
    const Tag* tag = own();
    return tag != nullptr && tag->rubyThread;
}

int shieldedSigaltstack(const stack_t* stack, stack_t* previous) {
    if (stack == nullptr || !shield::applies() || own() == nullptr) return sigaltstack(stack, previous);
    return previous != nullptr ? sigaltstack(nullptr, previous) : 0;
}

}  // namespace fault_stack
}  // namespace platform
