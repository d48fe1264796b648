// vantrel_stack_call on the architecture it was built for: the function
// runs on the given stack with the ABI's alignment, gets its argument, comes
// back, and an unwinder started on the new stack reaches the caller's
// frames on the old one (what debuggers, profilers and crash reports need).
#include "platform/linux/arch.h"

#include <sys/mman.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <vector>

VANTREL_DEFINE_STACK_CALL;

namespace {

int passed = 0;
int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ++(ok ? passed : failures);
}

struct Probe {
    char* low = nullptr;
    char* high = nullptr;
    std::uintptr_t frame = 0;
    std::uintptr_t local = 0;
    std::vector<std::uintptr_t> ips;
    int calls = 0;
};

_Unwind_Reason_Code collect(struct _Unwind_Context* context, void* probe) {
    auto* p = static_cast<Probe*>(probe);
    p->ips.push_back(static_cast<std::uintptr_t>(_Unwind_GetIP(context)));
    return p->ips.size() < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

__attribute__((noinline)) void onTheNewStack(void* argument) {
    auto* p = static_cast<Probe*>(argument);
    volatile char marker = 0;
    p->local = reinterpret_cast<std::uintptr_t>(&marker);
    p->frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    ++p->calls;
    _Unwind_Backtrace(&collect, p);
}

// Returns the address it returns to, which the unwinder must find.
__attribute__((noinline)) std::uintptr_t switchStacks(Probe& p) {
    vantrel_stack_call(p.high, &onTheNewStack, &p);
    return reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
}

}  // namespace

int main() {
#if VANTREL_HAS_RUBY_STACK
    constexpr size_t kSize = 1 << 20;
    void* region = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return 2;
    Probe p;
    p.low = static_cast<char*>(region);
    p.high = p.low + kSize;

    std::uintptr_t back = switchStacks(p);
    check(p.calls == 1, "the function ran once, with its argument");
    auto low = reinterpret_cast<std::uintptr_t>(p.low), high = reinterpret_cast<std::uintptr_t>(p.high);
    check(p.local >= low && p.local < high, "its locals are on the given stack");
    check(p.frame % 16 == 0, "its frame is 16-byte aligned");
    bool reached = false;
    for (std::uintptr_t ip : p.ips) reached |= ip == back;
    check(reached, "the unwinder walks from the new stack into the caller's frames");

    // Again, so that a stack pointer or frame pointer not put back shows.
    p.ips.clear();
    check(switchStacks(p) != 0 && p.calls == 2, "a second switch from the restored stack");
    munmap(region, kSize);
    std::printf("%d passed, %d failed\n", passed, failures);
    return failures == 0 ? 0 : 1;
#else
    std::printf("no stack switch on this architecture\n");
    return 0;
#endif
}
