// Running out of Ruby's fiber: Windows reports the overflow while a reserve
// of the stack is left, and the overflow becomes a raise in Ruby.
#include "platform/ruby_stack.h"

#include <setjmp.h>

#include <cstdint>
#include <cstdlib>

#include "platform/windows/imports.h"

namespace platform {
namespace {

constexpr uintptr_t kPage = 4096;
// How far code that can't be cut off (the C runtime, the system, an
// extension) runs into the reserve before it is looked at again.
constexpr uintptr_t kLookAgain = 32u << 10;
// What the raise needs: Ruby makes the exception and its backtrace there,
// and may collect garbage, which scans the whole stack.
constexpr uintptr_t kRaiseRoom = 128u << 10;

// The one stack watched; set while Ruby is started.
const RubyStack* watched = nullptr;

using Longjmp = void(__cdecl*)(void*, int);
Longjmp crtLongjmp = nullptr;

char* pageOf(uintptr_t address) { return reinterpret_cast<char*>(address & ~(kPage - 1)); }

}  // namespace

void RubyStack::onOverflow(HINSTANCE code, int(__cdecl* collecting)(), void(__cdecl* raising)()) {
    codeStart = codeEnd = nullptr;
    if (code != nullptr) {
        auto* image = reinterpret_cast<const char*>(code);
        auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
        auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
        codeStart = image;
        codeEnd = image + nt->OptionalHeader.SizeOfImage;
    }
    busy = collecting;
    raise = raising;
    watched = raise != nullptr ? this : nullptr;
    if (code == nullptr) return;
    crtLongjmp = reinterpret_cast<Longjmp>(runtimeFunction("longjmp"));
    const Route landed = {reinterpret_cast<void*>(crtLongjmp), reinterpret_cast<void*>(&landing)};
    if (crtLongjmp != nullptr) reroute(code, &landed, 1);
}

// The interpreter's own code may be cut off at any call it makes: all of
// it is written for a raise from below. Its collector is not.
bool RubyStack::interruptible(const void* instruction) const {
    auto* at = static_cast<const char*>(instruction);
    return at >= codeStart && at < codeEnd && (busy == nullptr || busy() == 0);
}

LONG CALLBACK RubyStack::overflowed(EXCEPTION_POINTERS* exception) {
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_STACK_OVERFLOW && code != EXCEPTION_GUARD_PAGE) return EXCEPTION_CONTINUE_SEARCH;
    const RubyStack* stack = watched;
    if (stack == nullptr || GetCurrentFiber() != stack->fiber) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* context = exception->ContextRecord;
    if (code == EXCEPTION_GUARD_PAGE) {
        // Only the page this handler set is its own.
        const ULONG_PTR* info = exception->ExceptionRecord->ExceptionInformation;
        if (stack->nextLook == nullptr || exception->ExceptionRecord->NumberParameters < 2 ||
            pageOf(info[1]) != stack->nextLook)
            return EXCEPTION_CONTINUE_SEARCH;
    }
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(context->Esp), &region, sizeof region) == 0)
        return EXCEPTION_CONTINUE_SEARCH;
    uintptr_t floor = reinterpret_cast<uintptr_t>(region.AllocationBase);
    uintptr_t sp = context->Esp;
    stack->floor = floor;
    stack->unguarded = true;
    stack->nextLook = nullptr;
    if (!stack->interruptible(reinterpret_cast<const void*>(context->Eip)) &&
        sp - floor > kRaiseRoom + kLookAgain + kPage) {
        char* look = pageOf(sp - kLookAgain);
        DWORD previous = 0;
        if (VirtualProtect(look, kPage, PAGE_READWRITE | PAGE_GUARD, &previous)) {
            stack->nextLook = look;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    // The raise runs below the frame that ran out, as if called there (at a
    // call, esp + 4 is 16-byte aligned). Nothing returns to that frame.
    context->Esp = static_cast<DWORD>(((sp - 1024) & ~uintptr_t(15)) - 4);
    context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&cutOff));
    return EXCEPTION_CONTINUE_EXECUTION;
}

void RubyStack::cutOff() {
    watched->raise();
    std::abort();  // raise jumps; a return would be into nothing
}

// Every overflow of a call is one: the rescuing code may run out again, in
// an ensure, the next loop, another thread. Once a raise lands clear of the
// reserve, the guard is back before that code runs.
void RubyStack::landing(void* target, int value) {
    const RubyStack* stack = watched;
    if (stack != nullptr && stack->unguarded && GetCurrentFiber() == stack->fiber) {
        uintptr_t sp = static_cast<const _JUMP_BUFFER*>(target)->Esp;
        MEMORY_BASIC_INFORMATION region;
        volatile char here = 0;
        // Only below that frame, on this stack, above this frame and the reserve.
        if (VirtualQuery(reinterpret_cast<void*>(sp), &region, sizeof region) != 0 &&
            reinterpret_cast<uintptr_t>(region.AllocationBase) == stack->floor &&
            sp - stack->floor > kReserve + kRaiseRoom &&
            reinterpret_cast<uintptr_t>(&here) + 2 * kPage < reinterpret_cast<uintptr_t>(pageOf(sp)))
            stack->guardBelow(sp);
    }
    crtLongjmp(target, value);
    std::abort();  // longjmp returns to nothing here
}

// As the C runtime's _resetstkoflw: a guard page again below a frame high
// on the stack, once the overflowed frames are gone.
void RubyStack::guardBelow(uintptr_t sp) const {
    unguarded = false;
    DWORD previous = 0;
    if (nextLook != nullptr) {
        VirtualProtect(nextLook, kPage, PAGE_READWRITE, &previous);
        nextLook = nullptr;
    }
    char* guard = pageOf(sp) - kPage;
    if (VirtualAlloc(guard, kPage, MEM_COMMIT, PAGE_READWRITE) != nullptr)
        VirtualProtect(guard, kPage, PAGE_READWRITE | PAGE_GUARD, &previous);
}

void RubyStack::rearm() const {
    if (!unguarded) return;
    volatile char here = 0;
    guardBelow(reinterpret_cast<uintptr_t>(&here));
}

}  // namespace platform
