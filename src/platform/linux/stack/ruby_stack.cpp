#include "platform/ruby_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/linux/arch.h"
#include "platform/linux/stack/fault_stack.h"
#include "platform/linux/stack/ruby_thread.h"
#include "platform/linux/stack/ruby_timer.h"
#include "platform/linux/shield/shield.h"

namespace platform {
namespace {

// The stack the interpreter runs on, and the thread it belongs to.
char* rubyStackLow = nullptr;  // lowest usable byte, above the guard
size_t rubyStackSize = 0;
size_t rubyStackGuard = 0;
pthread_t stackOwner;
bool stackOwned = false;

// Set while the interpreter's thread is inside Ruby; only that thread
// writes it. The dispatcher reads it on that thread, Ruby's timer on any.
std::atomic<int> ownerInRuby{0};

// Below the stack, as much as the kernel leaves below a main thread's: the
// interpreter library is built without stack-clash probes, and a frame of
// some KiB that begins near the bottom would jump a single page into the
// mapping below it, where the kernel puts the next one made.
size_t guardSize() {
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page > (1u << 20) ? page : (1u << 20);
}

bool onStartingThread() { return shield::starting() && stackOwned && pthread_equal(pthread_self(), stackOwner); }

// Ruby takes its main thread's stack bounds from pthread_getattr_np; for
// the interpreter's thread it gets the stack that RubyStack made, less a
// reserve below which Ruby raises SystemStackError before a guard page.
constexpr size_t kStackReserve = 256 * 1024;

}  // namespace

namespace ruby_thread {

void bind() {
    stackOwner = pthread_self();
    stackOwned = true;
}

void unbind() { stackOwned = false; }

bool inRuby(pthread_t thread) { return ownerInRuby.load() != 0 && isOwner(thread); }

bool isOwner(pthread_t thread) { return stackOwned && pthread_equal(thread, stackOwner); }

bool ownerInside() { return ownerInRuby.load() != 0; }

bool onRubyStack(uintptr_t address) {
    auto low = reinterpret_cast<uintptr_t>(rubyStackLow);
    return rubyStackLow != nullptr && address >= low - rubyStackGuard && address < low + rubyStackSize;
}

bool inRubyStackGuard(uintptr_t address) {
    auto low = reinterpret_cast<uintptr_t>(rubyStackLow);
    return rubyStackLow != nullptr && address >= low - rubyStackGuard && address < low;
}

void* faultStackRegion() {
    return rubyStackLow != nullptr ? rubyStackLow - rubyStackGuard - fault_stack::regionSize() : nullptr;
}

int shieldedGetattr(pthread_t thread, pthread_attr_t* attributes) {
    int result = pthread_getattr_np(thread, attributes);
    if (result == 0 && stackOwned && rubyStackLow != nullptr && pthread_equal(thread, stackOwner))
        pthread_attr_setstack(attributes, rubyStackLow + kStackReserve, rubyStackSize - kStackReserve);
    return result;
}

// While it starts, Ruby probes its whole stack unless the stack limit is
// unlimited; on the RubyStack that only makes every page resident. Ruby
// alone reads it as unlimited: the process's limit, which every child
// inherits, stays.
int shieldedGetrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
    int result = getrlimit(resource, limit);
    if (result == 0 && resource == RLIMIT_STACK && onStartingThread() && shield::applies())
        limit->rlim_cur = RLIM_INFINITY;
    return result;
}

}  // namespace ruby_thread

VANTREL_DEFINE_STACK_CALL;

// Low to high: the interpreter's thread's alternate stack (with its own
// guard page), the guard, the stack. Ruby's overflow handler runs on the
// alternate stack and allocates the exception there; a collection that the
// allocation starts scans the thread's stack from the handler's frame up to
// the stack's top. With the three adjoining and the guard readable (a guard
// against writes, which is what a growing stack does), that is all mapped
// and the collection marks the stack as it is; a separate mapping put holes
// in between, and Ruby died with "[BUG] system stack overflow during GC".
bool RubyStack::allocate() {
#if VANTREL_HAS_RUBY_STACK
    size_t guard = guardSize();
    size_t below = fault_stack::regionSize();
    void* region = mmap(nullptr, below + guard + kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return false;
    char* guardLow = static_cast<char*>(region) + below;
    if (!fault_stack::prepare(region) || mprotect(guardLow, guard, PROT_READ) != 0) {
        munmap(region, below + guard + kSize);
        return false;
    }
    base = region;
    rubyStackGuard = guard;
    rubyStackLow = guardLow + guard;
    rubyStackSize = kSize;
    top = rubyStackLow + kSize;
    return true;
#else
    return true;  // Ruby runs on the caller's own stack
#endif
}

void RubyStack::release() {
    if (base == nullptr) return;
    munmap(base, fault_stack::regionSize() + rubyStackGuard + kSize);
    base = top = nullptr;
    rubyStackLow = nullptr;
    rubyStackSize = 0;
    rubyStackGuard = 0;
}

void RubyStack::call(void (*function)(void*), void* argument) const {
    // Put back, not cleared: were a call made from inside another, the
    // thread must still count as inside Ruby until the outermost call
    // returns, or the dispatcher would hand Ruby's own stack overflow to
    // the JVM.
    int outer = ownerInRuby.exchange(1);
    if (outer == 0) ruby_timer::ownerMoved();
#if VANTREL_HAS_RUBY_STACK
    if (top != nullptr)
        vantrel_stack_call(top, function, argument);
    else
#endif
        function(argument);
    ownerInRuby = outer;
    if (outer == 0) ruby_timer::ownerMoved();
}

}  // namespace platform
